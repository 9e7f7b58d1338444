#pragma once
// The sync agent's local state in one SQLite database: the mirror files in step with the server,
// the running byte totals of the mirror per item type, the local changes waiting to be pushed,
// and the one-off conversions already applied.

#include <boost/filesystem/path.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace CorvaneSyncer {

class Database {
  public:
    struct SyncedFileRecord {
        std::string path;  // as asked for
        std::string type;
        std::int64_t mod = 0;
        std::uint64_t size = 0;
        std::int64_t syncdate = 0;
    };
    struct FileToSyncRecord {
        std::string path;
        std::string host;      // empty when NULL
        std::int64_t mod = 0;  // 0 when NULL
    };
    using CacheSizeListener = std::function<void(std::string const& type, std::uint64_t oldTotal,
                                                 std::uint64_t newTotal)>;
    using FilesToSyncListener = std::function<void()>;

    explicit Database(boost::filesystem::path path);
    ~Database();
    Database(Database const&) = delete;
    Database& operator=(Database const&) = delete;

    void Open();
    void Close() noexcept;
    bool IsClosed() const { return db_ == nullptr; }

    // Set once while the program sets up. Listeners run inside the operation and must not call
    // back into the database; the cache size listener runs on the thread that commits the
    // write, which may be another writer's (see AddSyncedFile).
    void SetCacheSizeListener(CacheSizeListener listener) {
        cacheSizeListener_ = std::move(listener);
    }
    void SetFilesToSyncListener(FilesToSyncListener listener) {
        filesToSyncListener_ = std::move(listener);
    }

    // Returns once the record is committed. Writers that call at the same time may share one
    // commit; each still fails alone.
    void AddSyncedFile(std::string const& path, std::string const& type, std::int64_t mod,
                       std::uint64_t size);
    std::optional<SyncedFileRecord> GetSyncedFile(std::string const& path);
    // The records of the path and of everything below it (paths compare byte for byte), in no
    // order: one query for a walk over a whole tree.
    std::vector<SyncedFileRecord> GetSyncedFilesBelow(std::string const& path);
    // Forgets the path and everything below it.
    void RemoveSyncedFile(std::string const& path);
    // The total of the type "file".
    std::uint64_t GetCacheSize();

    void AddFileToSync(std::string const& path, std::string const& host);
    // Any one queued change of the host; callers must not rely on an order.
    std::optional<FileToSyncRecord> GetFirstFileToSync(std::string const& host);
    void RemoveFileToSync(std::string const& path);
    // The paths of every change waiting to be pushed, in no order.
    std::vector<std::string> GetPathsToSync();
    std::vector<std::string> GetHostsToSync();

    // Moves the records under the old visible cache folder "CVSYNC" beside cacheRoot to
    // cacheRoot (the hidden folder that replaced it), once per database. Returns the rows
    // changed: renamed, plus deleted where the new path was already recorded.
    int RunRenameCVSYNCConversion(boost::filesystem::path const& cacheRoot);

  private:
    struct SQLiteStatementFinalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, SQLiteStatementFinalizer>;

    struct Statements {
        Statement insertSyncedFile, updateSyncedFile, selectSyncedFile, sumSizes, deleteSyncedFile,
            selectSyncedFilesBelow;
        Statement insertCacheSize, updateCacheSize, selectCacheSize;
        Statement insertFileToSync, updateFileToSync, selectFileToSync, fetchFirstFileToSync,
            selectHostsToSync, deleteFileToSync, selectPathsToSync;
        Statement insertConversion, selectConversion;
    };

    class Use;
    struct PendingWrite;

    sqlite3* requireOpen() const;
    void prepare(Statement& slot, char const* sql, char const* failText);
    Statement prepareOnce(char const* sql, char const* failText);
    void exec(char const* sql) const;
    // Runs one statement of the schema; a failure raises failText and SQLite's code.
    void run(char const* sql, char const* failText) const;
    void createSchema();
    void makePathKeyExact(std::string const& table, char const* createSql, char const* columns);
    void prepareStatements();
    void ensureColumn(char const* column, char const* alterSql, char const* failText);
    template <class F>
    void transaction(F&& body);
    void openReader();
    void commitBatch(std::vector<PendingWrite*> const& batch) noexcept;
    void writeSyncedFile(PendingWrite const& write);

    std::optional<std::uint64_t> cacheTotal(std::string const& type);
    void setCacheTotal(std::string const& type, std::uint64_t oldTotal, std::uint64_t newTotal);
    void lowerCacheTotals(std::vector<std::pair<std::string, std::uint64_t>> const& sums);

    boost::filesystem::path path_;
    std::mutex mutex_;
    // The synced-file writes waiting for a commit; never held together with mutex_.
    std::mutex queueMutex_;
    std::condition_variable committed_;
    std::vector<PendingWrite*> pending_;
    bool committing_ = false;
    CacheSizeListener cacheSizeListener_;
    FilesToSyncListener filesToSyncListener_;
    sqlite3* db_ = nullptr;
    Statements st_;
    // The second connection of GetSyncedFile, under its own lock.
    struct ReaderCloser {
        void operator()(sqlite3* reader) const;
    };
    std::mutex readMutex_;
    std::unique_ptr<sqlite3, ReaderCloser> reader_;
    Statement readSyncedFile_;
};

}  // namespace CorvaneSyncer
