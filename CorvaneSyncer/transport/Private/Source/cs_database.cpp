// Database file layout (SQLite 3), created when missing with exactly these statements:
//   SyncFile   (path TEXT NOT NULL PRIMARY KEY, type TEXT, mod INTEGER NOT NULL,
//               size INTEGER NOT NULL, syncdate INTEGER NOT NULL)
//              one row per mirror file in step with the server; mod and syncdate in seconds
//              since 1970, size in bytes.
//   CacheSize  (type TEXT PRIMARY KEY, size INTEGER NOT NULL)
//              running byte total of SyncFile.size per type, kept by the writers (never
//              recomputed).
//   FileToSync (path TEXT NOT NULL PRIMARY KEY, host TEXT COLLATE NOCASE, mod INTEGER)
//              local changes waiting to be pushed; older databases lack host and mod, which
//              Open adds (their old rows hold NULL there).
//   DBConv     (name TEXT NOT NULL PRIMARY KEY, date INTEGER NOT NULL)
//              one-off conversions applied; the only one is "CacheRootRename".
// Paths are compared byte for byte: the mirror is a case-sensitive folder, where "Case.txt" and
// "case.txt" are two files with two records. Databases of earlier builds keyed the paths
// without regard to ASCII case; Open rebuilds those two tables with exact keys (their rows were
// unique without case, so they stay unique with it). Hosts still compare without case. The
// journal runs in WAL mode with synchronous NORMAL: a committed write survives a crash of the
// program; after a power loss the last few commits may be missing, never half of one.

#include "cs_database.h"

#include "logging/Logging.h"

#include <boost/filesystem/operations.hpp>
#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace CorvaneSyncer {
namespace {

const char* const MODULE = "Database";

constexpr char kCreateSyncFile[] =
    "CREATE table IF NOT EXISTS SyncFile (path TEXT NOT NULL PRIMARY KEY, type TEXT, mod INTEGER "
    "NOT NULL, size INTEGER NOT NULL, syncdate INTEGER NOT NULL)";
constexpr char kCreateCacheSize[] =
    "CREATE table IF NOT EXISTS CacheSize (type TEXT PRIMARY KEY, size INTEGER NOT NULL)";
constexpr char kCreateFileToSync[] =
    "CREATE table IF NOT EXISTS FileToSync (path TEXT NOT NULL PRIMARY KEY, host TEXT COLLATE "
    "NOCASE, mod INTEGER)";
constexpr char kCreateDBConv[] =
    "CREATE table IF NOT EXISTS DBConv (name TEXT NOT NULL PRIMARY KEY, date INTEGER NOT NULL)";

// Path or below: the path itself, or a path that starts with it and "/": exactly those lie from
// "<path>/" up to, not including, "<path>0" ("0" follows "/" in byte order), a range that the
// key's index serves.
constexpr char kPathOrBelow[] = " WHERE path = ?1 OR (path >= ?2 AND path < ?3)";

constexpr char kCacheRootRename[] = "CacheRootRename";
// On the writer, inside a write, and on the reader connection.
constexpr char kSelectSyncedFile[] = "SELECT * FROM SyncFile WHERE path = ?";

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct BelowRange {
    std::string from;
    std::string until;
};

BelowRange rangeBelow(std::string const& path) {
    return {path + "/", path + "0"};
}

// Totals are unsigned: a total that the records no longer explain stops at zero.
std::uint64_t lowered(std::uint64_t total, std::uint64_t by) {
    return total > by ? total - by : 0;
}

// The root as one spelling: "/home/u/.CVSYNC/", "/home/u//.CVSYNC" and "/home/u/./.CVSYNC"
// all name the folder whose parent holds the old one.
boost::filesystem::path normalisedRoot(boost::filesystem::path const& root) {
    std::string text = root.lexically_normal().string();
    for (;;) {
        if (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        } else if (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
            text.resize(text.size() - 2);
        } else {
            return text;
        }
    }
}

void sqliteLog(void* /*unused*/, int code, char const* message) {
    const char* const MODULE = "SQL";
    LOG_LINE(1, "(" << code << ")" << (message ? message : ""));
}

[[noreturn]] void raise(std::string const& text, int code) {
    throw std::runtime_error(text + std::to_string(code));
}

}  // namespace

void Database::SQLiteStatementFinalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

// One use of a prepared statement: binds, steps and reads it, and resets it when the use ends,
// on error too. Text is bound without a copy, so the bound strings must outlive the use.
class Database::Use {
  public:
    Use(sqlite3* db, Statement const& statement) : db_(db), s_(statement.get()) {}
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use(Use const&) = delete;
    Use& operator=(Use const&) = delete;

    Use& text(int index, std::string const& value, char const* failText) {
        return check(sqlite3_bind_text(s_, index, value.data(), static_cast<int>(value.size()),
                                       SQLITE_STATIC),
                     failText);
    }
    Use& integer(int index, std::int64_t value, char const* failText) {
        return check(sqlite3_bind_int64(s_, index, value), failText);
    }
    // For a SELECT: true with a row, false when done.
    // The failure text is the given text, then the subject (a path, type or name) and ":"
    // when there is one; it is put together only when the step fails.
    bool row(char const* failText, std::string const* subject = nullptr) {
        int const rc = step();
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            fail(failText, subject);
        }
        return false;
    }
    void done(char const* failText, std::string const* subject = nullptr) {
        int const rc = step();
        if (rc != SQLITE_DONE) {
            fail(failText, subject);
        }
    }
    // SQLite's result, for the callers whose failure texts end with the code.
    int step() { return sqlite3_step(s_); }
    bool isNull(int column) const { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
    std::int64_t integerAt(int column) const { return sqlite3_column_int64(s_, column); }
    std::string textAt(int column) const {
        auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(s_, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, column)))
                 : std::string();
    }

  private:
    Use& check(int rc, char const* failText) {
        if (rc != SQLITE_OK) {
            fail(failText, nullptr);
        }
        return *this;
    }
    // Bind and step failures tell SQLite's message, not the code.
    [[noreturn]] void fail(char const* text, std::string const* subject) const {
        std::string message = text;
        if (subject != nullptr) {
            message += *subject + ":";
        }
        throw std::runtime_error(message + "\n" + sqlite3_errmsg(db_));
    }

    sqlite3* db_;
    sqlite3_stmt* s_;
};

Database::Database(boost::filesystem::path path) : path_(std::move(path)) {}

Database::~Database() {
    Close();
}

void Database::Open() {
    // Takes effect only before SQLite initialises; a later attempt would only log a misuse.
    static std::once_flag logInstalled;
    std::call_once(logInstalled, [] { sqlite3_config(SQLITE_CONFIG_LOG, &sqliteLog, nullptr); });

    auto const folder = path_.parent_path();
    if (folder.empty()) {
        throw boost::filesystem::filesystem_error(
            "boost::filesystem::create_directories", folder,
            boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
    }
    boost::filesystem::create_directories(folder);
    LOG_LINE(1, "Opening database " << path_.string());
    sqlite3* db = nullptr;
    int const rc = sqlite3_open_v2(path_.string().c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        raise("Failed to open database: ", rc);
    }
    Close();
    db_ = db;
    if (int const code = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) {
        LOG_LINE(1, "Warning: Failed to set WAL journal mode: " << code);
    }
    if (int const code =
            sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr)) {
        LOG_LINE(1, "Warning: Failed to set synchronous=NORMAL: " << code);
    }

    // Every table and column first: a statement prepared before the last change of the schema
    // would be prepared again at its first step, and SQLite logs that as a warning.
    createSchema();
    prepareStatements();
    openReader();
}

void Database::createSchema() {
    run(kCreateSyncFile, "Failed to create SyncFile table: ");
    run(kCreateCacheSize, "Failed to create CacheSize table: ");
    run(kCreateFileToSync, "Failed to create FileToSync table: ");
    ensureColumn("host", "ALTER TABLE FileToSync ADD COLUMN host TEXT COLLATE NOCASE",
                 "Failed to add column 'host' in FileToSync table: ");
    ensureColumn("mod", "ALTER TABLE FileToSync ADD COLUMN mod INTEGER",
                 "Failed to add column 'mod' in FileToSync table: ");
    run(kCreateDBConv, "Failed to create DBConv table: ");
    makePathKeyExact("SyncFile", kCreateSyncFile, "path, type, mod, size, syncdate");
    makePathKeyExact("FileToSync", kCreateFileToSync, "path, host, mod");
}

void Database::prepareStatements() {
    std::string const sumSql =
        std::string("SELECT type, SUM(size) FROM SyncFile") + kPathOrBelow + " GROUP BY type";
    std::string const deleteSql = std::string("DELETE FROM SyncFile") + kPathOrBelow;
    prepare(st_.insertSyncedFile,
            "INSERT INTO SyncFile (path, type, mod, size, syncdate) VALUES (?, ?, ?, ?, ?)",
            "Failed to prepare insert synced file statement: ");
    prepare(st_.updateSyncedFile,
            "UPDATE SyncFile SET mod = ?, size = ?, syncdate = ? WHERE path = ?",
            "Failed to prepare update synced file statement: ");
    prepare(st_.selectSyncedFile, kSelectSyncedFile,
            "Failed to prepare select synced file statement: ");
    prepare(st_.sumSizes, sumSql.c_str(), "Failed to prepare select sum synced file statement: ");
    prepare(st_.selectSyncedFilesBelow,
            (std::string("SELECT path, type, mod, size, syncdate FROM SyncFile") + kPathOrBelow)
                .c_str(),
            "Failed to prepare select synced files statement: ");
    prepare(st_.deleteSyncedFile, deleteSql.c_str(),
            "Failed to prepare delete synced file statement: ");

    prepare(st_.insertCacheSize, "INSERT INTO CacheSize (type, size) VALUES (?, ?)",
            "Failed to prepare insert CacheSize statement: ");
    prepare(st_.updateCacheSize, "UPDATE CacheSize SET size = ? WHERE type = ?",
            "Failed to prepare update cachesize statement: ");
    prepare(st_.selectCacheSize, "SELECT * FROM CacheSize WHERE type = ?",
            "Failed to prepare select cachesize statement: ");

    prepare(st_.insertFileToSync, "INSERT INTO FileToSync (path, host, mod) VALUES (?, ?, ?)",
            "Failed to prepare insert filetosync statement: ");
    prepare(st_.updateFileToSync, "UPDATE FileToSync SET mod = ? WHERE path = ?",
            "Failed to prepare update filetosyncc statement: ");
    prepare(st_.selectFileToSync, "SELECT * FROM FileToSync WHERE path = ?",
            "Failed to prepare select filetosync statement: ");
    prepare(st_.fetchFirstFileToSync, "SELECT * FROM FileToSync WHERE host = ? LIMIT 1",
            "Failed to prepare fetch synced file statement: ");
    prepare(st_.selectHostsToSync, "SELECT host FROM FileToSync GROUP BY host",
            "Failed to prepare select hosts to sync statement: ");
    prepare(st_.deleteFileToSync, "DELETE FROM FileToSync WHERE path = ?",
            "Failed to prepare delete filetosync statement: ");
    prepare(st_.selectPathsToSync, "SELECT path FROM FileToSync",
            "Failed to prepare select paths to sync statement: ");

    prepare(st_.insertConversion, "INSERT INTO DBConv (name, date) VALUES (?, ?)",
            "Failed to prepare insert dbconv statement: ");
    prepare(st_.selectConversion, "SELECT * FROM DBConv WHERE name = ?",
            "Failed to prepare select dbconv statement: ");
}

// The lookup of one record runs on a connection of its own: in WAL mode it reads the last
// commit while the writer commits the next, so a worker's decision does not wait for other
// workers' records. A record committed before the lookup starts is always seen.
void Database::openReader() {
    sqlite3* reader = nullptr;
    int const rc = sqlite3_open_v2(path_.string().c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr);
    reader_.reset(reader);
    if (rc != SQLITE_OK) {
        raise("Failed to open database: ", rc);
    }
    sqlite3_stmt* statement = nullptr;
    int const prepared = sqlite3_prepare_v2(reader, kSelectSyncedFile, -1, &statement, nullptr);
    readSyncedFile_.reset(statement);
    if (prepared != SQLITE_OK) {
        raise("Failed to prepare select synced file statement: ", prepared);
    }
}

void Database::ReaderCloser::operator()(sqlite3* reader) const {
    sqlite3_close_v2(reader);
}

void Database::Close() noexcept {
    {
        std::lock_guard lock(readMutex_);
        readSyncedFile_.reset();
        reader_.reset();
    }
    st_ = Statements{};  // finalised in member (table) order
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Database::prepare(Statement& slot, char const* sql, char const* failText) {
    slot = prepareOnce(sql, failText);
}

Database::Statement Database::prepareOnce(char const* sql, char const* failText) {
    sqlite3_stmt* statement = nullptr;
    int const rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    Statement owned(statement);
    if (rc != SQLITE_OK) {
        raise(failText, rc);
    }
    return owned;
}

void Database::ensureColumn(char const* column, char const* alterSql, char const* failText) {
    std::string const table = "FileToSync";
    std::string const sql =
        "SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = ?";
    Statement const test =
        prepareOnce(sql.c_str(), "Failed to prepare pragma_table_info statement: ");
    bool present = false;
    {
        std::string const name = column;
        std::string const bindText = "Failed to bind " + name + " parameter:";
        Use use(db_, test);
        use.text(1, name, bindText.c_str());
        std::string const failText =
            "Failed to check if column '" + name + "' of table '" + table + "' exists:";
        if (use.row(failText.c_str())) {
            present = use.integerAt(0) > 0;
        }
    }
    if (!present) {
        if (int const code = sqlite3_exec(db_, alterSql, nullptr, nullptr, nullptr)) {
            raise(failText, code);
        }
    }
}

sqlite3* Database::requireOpen() const {
    if (db_ == nullptr) {
        throw std::runtime_error("Database is closed");
    }
    return db_;
}

void Database::exec(char const* sql) const {
    sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

// One write, all or nothing. A commit that fails is rolled back and raised: the caller must not
// take an unwritten change for a stored one.
template <class F>
void Database::transaction(F&& body) {
    exec("BEGIN TRANSACTION;");
    try {
        body();
        if (int const code = sqlite3_exec(db_, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr)) {
            raise("Failed to commit transaction: ", code);
        }
    } catch (...) {
        exec("ROLLBACK TRANSACTION;");
        throw;
    }
}

void Database::run(char const* sql, char const* failText) const {
    if (int const code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)) {
        raise(failText, code);
    }
}

// Earlier builds keyed the table's paths without regard to ASCII case, which merges the records
// of "Case.txt" and "case.txt". Such a table is rebuilt under its current definition in one
// transaction; its rows, unique without case, are unique with it too.
void Database::makePathKeyExact(std::string const& table, char const* createSql,
                                char const* columns) {
    std::string const sql = "SELECT coll FROM pragma_index_xinfo('sqlite_autoindex_" + table +
                            "_1') WHERE name = 'path'";
    Statement const test = prepareOnce(sql.c_str(), "Failed to prepare pragma_index_xinfo: ");
    bool exact = true;
    {
        Use use(db_, test);
        std::string const failText = "Failed to read the path key of table '" + table + "':";
        if (use.row(failText.c_str())) {
            exact = use.textAt(0) != "NOCASE";
        }
    }
    if (exact) {
        return;
    }
    LOG_LINE(1, "Converting table " << table << " to exact path keys");
    std::string const old = table + "_nocase";
    std::string const failText = "Failed to convert table " + table + ": ";
    transaction([&] {
        run(("ALTER TABLE " + table + " RENAME TO " + old).c_str(), failText.c_str());
        run(createSql, failText.c_str());
        run(("INSERT INTO " + table + " (" + columns + ") SELECT " + columns + " FROM " + old)
                .c_str(),
            failText.c_str());
        run(("DROP TABLE " + old).c_str(), failText.c_str());
    });
}

std::optional<std::uint64_t> Database::cacheTotal(std::string const& type) {
    Use use(db_, st_.selectCacheSize);
    use.text(1, type, "Failed to bind 'type' parameter:");
    if (!use.row("Failed to select cache size: ", &type)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(use.integerAt(1));
}

void Database::setCacheTotal(std::string const& type, std::uint64_t oldTotal,
                             std::uint64_t newTotal) {
    {
        Use use(db_, st_.updateCacheSize);
        use.integer(1, static_cast<std::int64_t>(newTotal), "Failed to bind 'size' parameter:")
            .text(2, type, "Failed to bind 'type' parameter:");
        use.done("Failed to update cache size: ", &type);
    }
    if (cacheSizeListener_) {
        cacheSizeListener_(type, oldTotal, newTotal);
    }
}

void Database::lowerCacheTotals(std::vector<std::pair<std::string, std::uint64_t>> const& sums) {
    for (auto const& [type, sum] : sums) {
        if (sum == 0) {
            continue;
        }
        if (auto const total = cacheTotal(type)) {
            setCacheTotal(type, *total, lowered(*total, sum));
        }
    }
}

// Writers that arrive while a commit runs wait for it, and the first of them then commits the
// writes of all of them in one transaction: on a pull with many workers one commit carries
// several records, where each record alone would pay a whole commit under the lock. Each write
// keeps its own outcome through a savepoint, and every caller still returns only once its own
// record is committed (or raises when it is not), so a returned record is a stored one.
struct Database::PendingWrite {
    std::string const& path;
    std::string const& type;
    std::int64_t mod;
    std::uint64_t size;
    std::exception_ptr error;
    bool done = false;
};

void Database::AddSyncedFile(std::string const& path, std::string const& type, std::int64_t mod,
                             std::uint64_t size) {
    PendingWrite write{path, type, mod, size, nullptr};
    std::unique_lock queue(queueMutex_);
    pending_.push_back(&write);
    committed_.wait(queue, [&] { return write.done || !committing_; });
    if (!write.done) {
        committing_ = true;
        auto const batch = std::exchange(pending_, {});
        queue.unlock();
        commitBatch(batch);
        queue.lock();
        for (auto* const each : batch) {
            each->done = true;
        }
        committing_ = false;
        committed_.notify_all();
    }
    if (write.error) {
        std::rethrow_exception(write.error);
    }
}

// Never raises: each write's failure goes to its own writer.
void Database::commitBatch(std::vector<PendingWrite*> const& batch) noexcept {
    std::lock_guard lock(mutex_);
    auto const failAll = [&batch] {
        for (auto* const each : batch) {
            if (!each->error) {
                each->error = std::current_exception();
            }
        }
    };
    try {
        requireOpen();
        transaction([&] {
            if (batch.size() == 1) {
                writeSyncedFile(*batch.front());
                return;
            }
            for (auto* const each : batch) {
                exec("SAVEPOINT write;");
                try {
                    writeSyncedFile(*each);
                    exec("RELEASE write;");
                } catch (...) {
                    each->error = std::current_exception();
                    exec("ROLLBACK TO write;");
                    exec("RELEASE write;");
                }
            }
        });
    } catch (...) {
        failAll();
    }
}

void Database::writeSyncedFile(PendingWrite const& write) {
    auto const& path = write.path;
    auto const& type = write.type;
    auto const mod = write.mod;
    auto const size = write.size;
    std::optional<std::uint64_t> oldSize;
    {
        Use use(db_, st_.selectSyncedFile);
        use.text(1, path, "Failed to bind 'path' parameter:");
        if (use.row("Failed to select synced file: ", &path)) {
            oldSize = static_cast<std::uint64_t>(use.integerAt(3));
        }
    }
    auto const now = nowSeconds();
    auto const bytes = static_cast<std::int64_t>(size);
    if (oldSize) {
        Use use(db_, st_.updateSyncedFile);
        use.integer(1, mod, "Failed to bind 'mod' parameter:")
            .integer(2, bytes, "Failed to bind 'size' parameter:")
            .integer(3, now, "Failed to bind 'syncdate' parameter:")
            .text(4, path, "Failed to bind 'path' parameter:");
        use.done("Failed to update synced file: ", &path);
    } else {
        Use use(db_, st_.insertSyncedFile);
        use.text(1, path, "Failed to bind 'path' parameter:")
            .text(2, type, "Failed to bind 'type' parameter:")
            .integer(3, mod, "Failed to bind 'mod' parameter:")
            .integer(4, bytes, "Failed to bind 'size' parameter:")
            .integer(5, now, "Failed to bind 'syncdate' parameter:");
        use.done("Failed to insert synced file: ", &path);
    }
    if (auto const total = cacheTotal(type)) {
        setCacheTotal(type, *total, lowered(*total + size, oldSize.value_or(0)));
    } else if (!oldSize) {
        {
            Use use(db_, st_.insertCacheSize);
            use.text(1, type, "Failed to bind 'type' parameter:")
                .integer(2, bytes, "Failed to bind 'size' parameter:");
            use.done("Failed to insert cachesize: ", &type);
        }
        if (cacheSizeListener_) {
            cacheSizeListener_(type, 0, size);
        }
    }
}

std::optional<Database::SyncedFileRecord> Database::GetSyncedFile(std::string const& path) {
    std::lock_guard lock(readMutex_);
    if (!reader_) {
        throw std::runtime_error("Database is closed");
    }
    Use use(reader_.get(), readSyncedFile_);
    use.text(1, path, "Failed to bind 'path' parameter:");
    if (!use.row("Failed to select synced file: ", &path)) {
        return std::nullopt;
    }
    return SyncedFileRecord{path, use.textAt(1), use.integerAt(2),
                            static_cast<std::uint64_t>(use.integerAt(3)), use.integerAt(4)};
}

std::vector<Database::SyncedFileRecord> Database::GetSyncedFilesBelow(std::string const& path) {
    std::lock_guard lock(mutex_);
    requireOpen();
    std::vector<SyncedFileRecord> records;
    auto const below = rangeBelow(path);
    Use use(db_, st_.selectSyncedFilesBelow);
    use.text(1, path, "Failed to bind 'path' parameter:")
        .text(2, below.from, "Failed to bind 'path2' parameter:")
        .text(3, below.until, "Failed to bind 'path3' parameter:");
    while (use.row("Failed to select synced files: ", &path)) {
        records.push_back({use.textAt(0), use.textAt(1), use.integerAt(2),
                           static_cast<std::uint64_t>(use.integerAt(3)), use.integerAt(4)});
    }
    return records;
}

void Database::RemoveSyncedFile(std::string const& path) {
    std::lock_guard lock(mutex_);
    requireOpen();
    auto const below = rangeBelow(path);
    transaction([&] {
        std::vector<std::pair<std::string, std::uint64_t>> sums;
        {
            Use use(db_, st_.sumSizes);
            use.text(1, path, "Failed to bind 'path' parameter:")
                .text(2, below.from, "Failed to bind 'path2' parameter:")
                .text(3, below.until, "Failed to bind 'path3' parameter:");
            while (use.row("Failed to sum size synced file: ", &path)) {
                sums.emplace_back(use.textAt(0), static_cast<std::uint64_t>(use.integerAt(1)));
            }
        }
        {
            Use use(db_, st_.deleteSyncedFile);
            use.text(1, path, "Failed to bind 'path' parameter:")
                .text(2, below.from, "Failed to bind 'path2' parameter:")
                .text(3, below.until, "Failed to bind 'path3' parameter:");
            use.done("Failed to delete synced file: ", &path);
        }
        lowerCacheTotals(sums);
    });
}

std::uint64_t Database::GetCacheSize() {
    std::lock_guard lock(mutex_);
    requireOpen();
    return cacheTotal("file").value_or(0);
}

void Database::AddFileToSync(std::string const& path, std::string const& host) {
    std::lock_guard lock(mutex_);
    requireOpen();
    transaction([&] {
        auto const now = nowSeconds();
        bool queued = false;
        {
            Use use(db_, st_.selectFileToSync);
            use.text(1, path, "Failed to bind 'path' parameter:");
            queued = use.row("Failed to select file to sync: ", &path);
        }
        if (queued) {
            Use use(db_, st_.updateFileToSync);
            use.integer(1, now, "Failed to bind 'mod' parameter:")
                .text(2, path, "Failed to bind 'path' parameter:");
            use.done("Failed to update file to sync: ", &path);
            return;
        }
        {
            Use use(db_, st_.insertFileToSync);
            use.text(1, path, "Failed to bind 'path' parameter:")
                .text(2, host, "Failed to bind 'host' parameter:")
                .integer(3, now, "Failed to bind 'mod' parameter:");
            use.done("Failed to insert filetosync: ", &path);
        }
        if (filesToSyncListener_) {
            filesToSyncListener_();
        }
    });
}

std::optional<Database::FileToSyncRecord> Database::GetFirstFileToSync(std::string const& host) {
    std::lock_guard lock(mutex_);
    requireOpen();
    Use use(db_, st_.fetchFirstFileToSync);
    use.text(1, host, "Failed to bind 'host' parameter:");
    if (!use.row("Failed to fetch first file to sync:")) {
        return std::nullopt;
    }
    return FileToSyncRecord{use.textAt(0), use.isNull(1) ? std::string() : use.textAt(1),
                            use.isNull(2) ? 0 : use.integerAt(2)};
}

void Database::RemoveFileToSync(std::string const& path) {
    std::lock_guard lock(mutex_);
    requireOpen();
    Use use(db_, st_.deleteFileToSync);
    use.text(1, path, "Failed to bind 'path' parameter:");
    use.done("Failed to delete file to sync: ", &path);
}

std::vector<std::string> Database::GetPathsToSync() {
    std::lock_guard lock(mutex_);
    requireOpen();
    std::vector<std::string> paths;
    Use use(db_, st_.selectPathsToSync);
    while (use.row("Failed to get paths to sync: ")) {
        paths.push_back(use.textAt(0));
    }
    return paths;
}

std::vector<std::string> Database::GetHostsToSync() {
    std::lock_guard lock(mutex_);
    requireOpen();
    std::vector<std::string> hosts;
    Use use(db_, st_.selectHostsToSync);
    while (use.row("Failed to get hosts to sync: ")) {
        if (!use.isNull(0)) {
            hosts.push_back(use.textAt(0));
        }
    }
    return hosts;
}

// Only the exact path prefix of the old folder is rewritten, in its exact case: a server folder
// of the same name deeper in a path, or the old name in another case, is no record of the old
// cache folder and stays as it is. Rows that cannot move are deleted and leave the totals.
int Database::RunRenameCVSYNCConversion(boost::filesystem::path const& cacheRoot) {
    std::lock_guard lock(mutex_);
    requireOpen();
    std::string const name = kCacheRootRename;
    {
        Use use(db_, st_.selectConversion);
        use.text(1, name, "Failed to bind 'name' parameter:");
        if (use.row("Failed to select dbconv: ", &name)) {
            return 0;
        }
    }
    boost::filesystem::path const root = normalisedRoot(cacheRoot);
    std::string const oldPrefix = (root.parent_path() / "CVSYNC").string() + "/";
    std::string const newPrefix = root.string() + "/";
    constexpr char kUnderOld[] = " WHERE substr(path, 1, length(?1)) = ?1 COLLATE BINARY";
    int changed = 0;
    transaction([&] {
        auto run = [&](std::string const& sql, char const* failText) {
            Statement const statement = prepareOnce(sql.c_str(), failText);
            Use use(db_, statement);
            use.text(1, oldPrefix, "Failed to bind 'path' parameter:");
            if (sqlite3_bind_parameter_count(statement.get()) > 1) {
                use.text(2, newPrefix, "Failed to bind 'path2' parameter:");
            }
            if (int const rc = use.step(); rc != SQLITE_DONE) {
                raise(failText, rc);
            }
            changed += sqlite3_changes(db_);
        };
        run(std::string("UPDATE SyncFile AS sf SET path = ?2 || substr(path, length(?1) + 1)") +
                kUnderOld +
                " AND NOT EXISTS (SELECT path FROM SyncFile WHERE path = ?2 || "
                "substr(sf.path, length(?1) + 1))",
            "Failed to rename synced files: ");

        std::vector<std::pair<std::string, std::uint64_t>> sums;
        {
            std::string const sql =
                std::string("SELECT type, SUM(size) FROM SyncFile") + kUnderOld + " GROUP BY type";
            Statement const statement = prepareOnce(sql.c_str(), "Failed to delete synced files: ");
            Use use(db_, statement);
            use.text(1, oldPrefix, "Failed to bind 'path' parameter:");
            int rc = SQLITE_ROW;
            while ((rc = use.step()) == SQLITE_ROW) {
                sums.emplace_back(use.textAt(0), static_cast<std::uint64_t>(use.integerAt(1)));
            }
            if (rc != SQLITE_DONE) {
                raise("Failed to delete synced files: ", rc);
            }
        }
        run(std::string("DELETE FROM SyncFile") + kUnderOld, "Failed to delete synced files: ");
        lowerCacheTotals(sums);

        Use use(db_, st_.insertConversion);
        use.text(1, name, "Failed to bind 'name' parameter:")
            .integer(2, nowSeconds(), "Failed to bind 'date' parameter:");
        use.done("Failed to insert dbconv: ", &name);
    });
    return changed;
}

}  // namespace CorvaneSyncer
