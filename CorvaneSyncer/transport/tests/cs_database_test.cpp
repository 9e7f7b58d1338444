/*
 * Runs Database against real SQLite files in a temporary folder and checks what it stores, tells
 * its listeners, logs and throws. The fixture opens the database with two recording listeners,
 * while its Exec and Count helpers use a second raw connection: tests plant old schemas, refusing
 * triggers or wrong totals behind the object's back and count rows that are really committed. A
 * reference returned by Open dies when the fixture's pointer is reset or Open runs again.
 * Parameterised suites feed one test body with path patterns, failing steps or spellings of the
 * cache root, and the concurrent tests compare rows, totals and events after all writers have
 * joined.
 */
#include "cs_database.h"
#include "cs_test_log.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

namespace fs = boost::filesystem;
using CorvaneSyncer::Database;

namespace {

using SizeEvent = std::tuple<std::string, std::uint64_t, std::uint64_t>;

// GoogleTest makes a new fixture object for each test, so the recorded events and the counter
// start empty and no test sees the rows of another.
class StateDatabase : public testing::Test {
  protected:
    void SetUp() override {
        // unique_path replaces each percent sign with a random hexadecimal digit, so test
        // processes running side by side get different folders.
        folder_ = fs::temp_directory_path() / fs::unique_path("cs-db-%%%%%%%%");
        path_ = folder_ / "sub" / "CorvaneSyncer.db";  // Open creates the missing folders
    }
    void TearDown() override {
        // Closes the connection first; otherwise the folder would be deleted under an open
        // database.
        db_.reset();
        fs::remove_all(folder_);
    }
    // Makes a new Database on the same path, which is how tests play a restart of the program. The
    // assignment destroys the previous object, so references from an earlier call must not be used
    // afterwards. The recorded events are not cleared here.
    Database& Open() {
        db_ = std::make_unique<Database>(path_);
        // The listeners are set before Open, and they capture the fixture, which owns the database
        // and so outlives it.
        db_->SetCacheSizeListener([this](std::string const& type, std::uint64_t o,
                                         std::uint64_t n) { events_.emplace_back(type, o, n); });
        db_->SetFilesToSyncListener([this] { ++queuedEvents_; });
        db_->Open();
        return *db_;
    }
    // Runs SQL on a second connection, as an older program or an inspection would.
    void Exec(std::string const& sql) const {
        sqlite3* raw = nullptr;
        // ASSERT_EQ leaves this helper alone, not the calling test; the test goes on with the
        // failure recorded.
        ASSERT_EQ(sqlite3_open(path_.string().c_str(), &raw), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        // The message text was allocated by SQLite, so it must go back through sqlite3_free, which
        // ignores a null pointer when there was no error.
        sqlite3_free(error);
        sqlite3_close(raw);
    }
    // Counts the SyncFile rows that match a condition, pasted into the SQL as it stands: "1" is
    // true for all rows and gives the size of the table. Being another connection, it sees
    // committed rows only.
    std::int64_t Count(std::string const& where) const {
        sqlite3* raw = nullptr;
        sqlite3_open(path_.string().c_str(), &raw);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, ("SELECT COUNT(*) FROM SyncFile WHERE " + where).c_str(), -1, &st,
                           nullptr);
        sqlite3_step(st);
        auto const n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(raw);
        return n;
    }

    fs::path folder_;
    fs::path path_;
    // Owned by pointer so that a test can end one start with reset and begin the next with Open.
    std::unique_ptr<Database> db_;
    // Type, total before and total after, in the order the listener was called.
    std::vector<SizeEvent> events_;
    // A plain int, as events_ is a plain vector: in the tests with several writers the numbers are
    // right only while the database calls its listeners one at a time.
    int queuedEvents_ = 0;
};

TEST_F(StateDatabase, SyncedFilesKeepTheCacheTotalAndCallTheListener) {
    auto& db = Open();
    EXPECT_EQ(db.GetCacheSize(), 0u);
    EXPECT_FALSE(db.GetSyncedFile("/m/a.txt"));
    db.AddSyncedFile("/m/a.txt", "file", 1000, 100);
    EXPECT_EQ(db.GetCacheSize(), 100u);
    // Replacing a record takes its old size out of the total before adding the new one: 100 - 100
    // + 40 = 40.
    db.AddSyncedFile("/m/a.txt", "file", 2000, 40);  // the same record
    EXPECT_EQ(db.GetCacheSize(), 40u);
    db.AddSyncedFile("/m/b.txt", "file", 1, 10);
    db.AddSyncedFile("/m/p.icc", "profile", 1, 7);
    // GetCacheSize tells the total of type "file" alone: 40 + 10 = 50. The profile's 7 bytes are
    // kept under their own type, as the last event below shows.
    EXPECT_EQ(db.GetCacheSize(), 50u);
    EXPECT_EQ(events_,
              (std::vector<SizeEvent>{
                  {"file", 0, 100}, {"file", 100, 40}, {"file", 40, 50}, {"profile", 0, 7}}));
    auto const record = db.GetSyncedFile("/m/a.txt");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, "/m/a.txt");
    EXPECT_EQ(record->type, "file");
    EXPECT_EQ(record->mod, 2000);
    EXPECT_EQ(record->size, 40u);
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The sync date is set by the database from the clock, so the test allows five seconds between
    // the write and this reading.
    EXPECT_NEAR(static_cast<double>(record->syncdate), static_cast<double>(now), 5);
    EXPECT_EQ(Count("1"), 3);
}

// An exception from the size listener must undo the whole write, record and total together. It
// therefore has to reach the caller while the change can still be rolled back.
TEST_F(StateDatabase, AFailedWriteIsRolledBackWhole) {
    auto& db = Open();
    db.SetCacheSizeListener([](std::string const&, std::uint64_t, std::uint64_t) {
        throw std::runtime_error("listener failed");
    });
    EXPECT_THROW(db.AddSyncedFile("/m/a", "file", 1, 100), std::runtime_error);
    EXPECT_FALSE(db.GetSyncedFile("/m/a"));
    EXPECT_EQ(db.GetCacheSize(), 0u);
    // An empty function takes the throwing listener away; the same write must then succeed.
    db.SetCacheSizeListener({});
    db.AddSyncedFile("/m/a", "file", 1, 100);  // the connection stays usable
    EXPECT_EQ(db.GetCacheSize(), 100u);
}

// One removal: the path to remove, the stored paths that must go with it and those that must stay.
// The name becomes part of the test's name, so it may hold letters and digits only.
struct BelowCase {
    char const* name;
    std::string removed;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
};

class PathOrBelow : public StateDatabase, public testing::WithParamInterface<BelowCase> {};

// Fills the table with 10-byte files, lists what lies below the path, removes it and compares.
// FolderAndBelow stores 3 + 4 files, 70 bytes; removing 30 must report the change from 70 to 40.
TEST_P(PathOrBelow, RemovesThePathAndWhatLiesBelowItOnly) {
    auto& db = Open();
    std::uint64_t total = 0;
    for (auto const* list : {&GetParam().gone, &GetParam().kept}) {
        for (auto const& p : *list) {
            db.AddSyncedFile(p, "file", 1, 10);
            total += 10;
        }
    }
    // The profile's path is built from the first path that goes, so whether it goes too depends on
    // the case: "/m/dir.icc" lies beside "/m/dir" and stays, while "/m/a_b/f.icc" lies below
    // "/m/a_b" and is removed.
    auto const icc = GetParam().gone.front() + ".icc";
    db.AddSyncedFile(icc, "profile", 1, 3);
    // The listing below a path covers exactly what its removal takes.
    std::set<std::string> listed;
    // The listing has to be read before the removal, since the rows are gone afterwards. It covers
    // records of both types.
    for (auto const& record : db.GetSyncedFilesBelow(GetParam().removed)) {
        listed.insert(record.path);
    }
    // Drops the events of the setup, so that the first one left belongs to the removal.
    events_.clear();
    db.RemoveSyncedFile(GetParam().removed);
    std::set<std::string> taken(GetParam().gone.begin(), GetParam().gone.end());
    // Asks the database what became of the profile instead of working it out per case; the
    // comparison then still demands that listing and removal agree on it.
    if (!db.GetSyncedFile(icc)) {
        taken.insert(icc);
    }
    EXPECT_EQ(listed, taken);
    for (auto const& p : GetParam().gone) {
        EXPECT_FALSE(db.GetSyncedFile(p)) << p;
    }
    for (auto const& p : GetParam().kept) {
        EXPECT_TRUE(db.GetSyncedFile(p)) << p;
    }
    // The profile's 3 bytes are left out because they do not count towards the "file" total,
    // removed or not.
    auto const removedBytes = 10 * GetParam().gone.size();
    EXPECT_EQ(db.GetCacheSize(), total - removedBytes);
    // Looks at the first event only: where the profile went as well, the total of its type changes
    // too.
    EXPECT_EQ(events_.front(), SizeEvent("file", total, total - removedBytes));
}

// The kept paths are near misses of a prefix match. "_" and "%" are wildcards of LIKE, and a
// backslash is a common escape character. In ASCII "-" and "." come just before "/" and "0" just
// after it, so a range comparison with a wrong bound would catch "/m/d.x" or "/m/d0".
INSTANTIATE_TEST_SUITE_P(
    Cases, PathOrBelow,
    testing::Values(BelowCase{"FolderAndBelow",
                              "/m/dir",
                              {"/m/dir", "/m/dir/a", "/m/dir/sub/b"},
                              {"/m/dirx", "/m/dir2/a", "/m/di", "/m/other/dir/a"}},
                    BelowCase{"CaseIsExact",
                              "/M/Dir",
                              {"/M/Dir/a", "/M/Dir"},
                              {"/m/dir/a", "/m/DIR/b", "/M/dir", "/M/DIR/c", "/M/Dirx/a"}},
                    BelowCase{"SlashOnlyAsSeparator",
                              "/m/d",
                              {"/m/d/x", "/m/d/"},
                              {"/m/d0", "/m/d.x", "/m/d-x/y", "/m/d\\x"}},
                    BelowCase{
                        "UnderscoreIsLiteral", "/m/a_b", {"/m/a_b/f"}, {"/m/axb/f", "/m/aXb"}},
                    BelowCase{"PercentIsLiteral",
                              "/m/100%",
                              {"/m/100%/f", "/m/100%"},
                              {"/m/1000/f", "/m/100x/f", "/m/100"}},
                    BelowCase{"BackslashIsLiteral", "/m/a\\", {"/m/a\\/f"}, {"/m/a/f", "/m/ab/f"}},
                    BelowCase{"FileOnly", "/m/f.txt", {"/m/f.txt"}, {"/m/f.txt.bak", "/m/f_txt"}}),
    [](auto const& info) { return std::string(info.param.name); });

// A queued path is one entry however often it is added, and hosts compare without case while paths
// compare exactly.
TEST_F(StateDatabase, PendingChangesKeepTheirFirstHostAndGroupHostsWithoutCase) {
    auto& db = Open();
    EXPECT_FALSE(db.GetFirstFileToSync("h1"));
    EXPECT_TRUE(db.GetHostsToSync().empty());
    db.AddFileToSync("/m/a", "H1.example");
    db.AddFileToSync("/m/a", "h2.example");  // the same path: host stays, no new event
    db.AddFileToSync("/m/b", "h1.EXAMPLE");
    db.AddFileToSync("/m/c", "h2.example");
    // Four calls, but three new paths: the second call for "/m/a" raises no event.
    EXPECT_EQ(queuedEvents_, 3);
    auto hosts = db.GetHostsToSync();
    ASSERT_EQ(hosts.size(), 2u);
    // Which spelling stands for a group of equal hosts is left open, so the names are lower-cased
    // before they are compared.
    std::transform(hosts.begin(), hosts.end(), hosts.begin(), [](std::string h) {
        std::transform(h.begin(), h.end(), h.begin(), ::tolower);
        return h;
    });
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{"h1.example", "h2.example"}));
    auto paths = db.GetPathsToSync();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/m/a", "/m/b", "/m/c"}));
    // Had the second call moved "/m/a" to h2.example, two changes would be queued for this host;
    // the single right answer is "/m/c".
    auto const first = db.GetFirstFileToSync("h2.EXAMPLE");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/m/c");
    // AddFileToSync is given no time, so a value above 0 shows that the database filled it in.
    EXPECT_GT(first->mod, 0);
    db.RemoveFileToSync("/M/C");  // another path
    EXPECT_TRUE(db.GetFirstFileToSync("h2.example"));
    db.RemoveFileToSync("/m/c");
    EXPECT_FALSE(db.GetFirstFileToSync("h2.example"));
    db.RemoveFileToSync("/m/a");
    db.RemoveFileToSync("/m/b");
    EXPECT_TRUE(db.GetHostsToSync().empty());
}

// On Linux "Case.txt" and "case.txt" are two mirror files: no operation may take the one's
// record or queued change for the other's.
TEST_F(StateDatabase, PathsThatDifferInCaseOnlyAreTwoEntries) {
    auto& db = Open();
    db.AddSyncedFile("/m/case.txt", "file", 1000, 10);
    EXPECT_FALSE(db.GetSyncedFile("/m/Case.txt"));
    db.AddSyncedFile("/m/Case.txt", "file", 2000, 7);
    EXPECT_EQ(db.GetSyncedFile("/m/case.txt")->mod, 1000);
    EXPECT_EQ(db.GetSyncedFile("/m/Case.txt")->mod, 2000);
    EXPECT_EQ(db.GetCacheSize(), 17u);
    // Asking below a file path gives that file's own record, and not that of its twin in another
    // case.
    EXPECT_EQ(db.GetSyncedFilesBelow("/m/case.txt").size(), 1u);
    db.RemoveSyncedFile("/m/Case.txt");
    EXPECT_TRUE(db.GetSyncedFile("/m/case.txt"));
    EXPECT_EQ(db.GetCacheSize(), 10u);

    db.AddFileToSync("/m/case.txt", "h");
    db.AddFileToSync("/m/Case.txt", "h");
    EXPECT_EQ(queuedEvents_, 2);
    auto paths = db.GetPathsToSync();
    std::sort(paths.begin(), paths.end());
    // The sort compares bytes, which puts the capital "C" before the small "c".
    EXPECT_EQ(paths, (std::vector<std::string>{"/m/Case.txt", "/m/case.txt"}));
    db.RemoveFileToSync("/m/case.txt");
    EXPECT_EQ(db.GetPathsToSync(), std::vector<std::string>{"/m/Case.txt"});
}

// A database of an earlier build keyed both path tables without case. Its rows survive the
// conversion as they were, totals included; from then on case-only names are two entries, and
// a second start converts nothing.
TEST_F(StateDatabase, ADatabaseWithPathsKeyedWithoutCaseIsConverted) {
    // Exec runs before Open here, and SQLite creates a missing file but not a missing folder.
    fs::create_directories(path_.parent_path());
    // The planted rows agree with their total, 10 + 20 = 30. The DBConv row marks the cache root
    // conversion as applied, which the call further down relies on to get 0.
    Exec(
        "CREATE table SyncFile (path TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, type TEXT, mod "
        "INTEGER NOT NULL, size INTEGER NOT NULL, syncdate INTEGER NOT NULL);"
        "CREATE table CacheSize (type TEXT PRIMARY KEY, size INTEGER NOT NULL);"
        "CREATE table FileToSync (path TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, host TEXT "
        "COLLATE NOCASE, mod INTEGER);"
        "CREATE table DBConv (name TEXT NOT NULL PRIMARY KEY, date INTEGER NOT NULL);"
        "INSERT INTO SyncFile VALUES ('/m/Case.txt', 'file', 1000, 10, 5);"
        "INSERT INTO SyncFile VALUES ('/m/dir/a', 'file', 1001, 20, 6);"
        "INSERT INTO CacheSize VALUES ('file', 30);"
        "INSERT INTO FileToSync VALUES ('/m/Queued', 'H', 7);"
        "INSERT INTO DBConv VALUES ('CacheRootRename', 9);");
    {
        cs_test::LogCapture log;
        auto& db = Open();
        auto lines = log.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "[Database] Converting table SyncFile to exact path keys"),
                  1);
        // Keeps just the lines that begin with "[SQL]", so the comparison fails on anything SQLite
        // itself had to say during the conversion.
        std::erase_if(lines, [](std::string const& l) { return l.rfind("[SQL]", 0) != 0; });
        EXPECT_EQ(lines, std::vector<std::string>{});
        auto const old = db.GetSyncedFile("/m/Case.txt");
        ASSERT_TRUE(old);
        EXPECT_EQ(old->mod, 1000);
        EXPECT_EQ(old->syncdate, 5);
        // Under the old key this lookup would have found "/m/Case.txt"; a miss shows that the new
        // key is in force.
        EXPECT_FALSE(db.GetSyncedFile("/m/case.txt"));
        EXPECT_EQ(db.GetCacheSize(), 30u);
        db.AddSyncedFile("/m/case.txt", "file", 2000, 1);
        EXPECT_EQ(db.GetSyncedFile("/m/Case.txt")->mod, 1000);
        EXPECT_EQ(db.GetCacheSize(), 31u);
        // The row was planted with host "H": hosts still compare without case after the
        // conversion, unlike paths.
        auto const queued = db.GetFirstFileToSync("h");
        ASSERT_TRUE(queued);
        EXPECT_EQ(queued->path, "/m/Queued");
        EXPECT_EQ(queued->mod, 7);
        db.AddFileToSync("/m/queued", "h");
        EXPECT_EQ(db.GetPathsToSync().size(), 2u);
        EXPECT_EQ(db.RunRenameCVSYNCConversion(folder_ / ".CVSYNC"), 0);  // applied already
    }
    // Closes the converted database, so that the next Open is a true second start on the file.
    db_.reset();
    cs_test::LogCapture again;
    Open();
    auto const lines = again.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& l) { return l.find("Converting") != l.npos; }),
              0);
    EXPECT_EQ(Count("1"), 3);
}

// Every table and column exists before the first statement is prepared: SQLite would prepare a
// statement again at its first step after a change of the schema, and log a warning each time.
TEST_F(StateDatabase, AStartLogsNoSQLiteWarning) {
    // One capture spans both starts. The loop runs the operations because a statement prepared too
    // early would give its warning at its first step, not when the database is opened.
    cs_test::LogCapture log;
    for (int start = 0; start < 2; ++start) {  // a fresh database, then the existing one
        auto& db = Open();
        db.AddSyncedFile("/m/a", "file", 1, 5);
        db.GetSyncedFile("/m/a");
        db.GetSyncedFilesBelow("/m");
        db.AddFileToSync("/m/b", "h");
        db.GetFirstFileToSync("h");
        db.GetHostsToSync();
        db.GetPathsToSync();
        db.RemoveFileToSync("/m/b");
        db.RemoveSyncedFile("/m/a");
        db.GetCacheSize();
        db.RunRenameCVSYNCConversion(folder_ / ".CVSYNC");
        db_.reset();
    }
    auto lines = log.Lines();
    std::erase_if(lines, [](std::string const& l) { return l.rfind("[SQL]", 0) != 0; });
    EXPECT_EQ(lines, std::vector<std::string>{});
}

// Starts from a queue table that has a path column only. The row already in it gets no host, so it
// belongs to no host's queue until it is removed.
TEST_F(StateDatabase, AnOlderFileToSyncTableGainsItsColumns) {
    fs::create_directories(path_.parent_path());
    Exec(
        "CREATE TABLE FileToSync (path TEXT NOT NULL PRIMARY KEY COLLATE NOCASE);"
        "INSERT INTO FileToSync (path) VALUES ('/m/old');");
    auto& db = Open();
    // A row is in the table, but its host is NULL and is not listed as a host.
    EXPECT_TRUE(db.GetHostsToSync().empty());
    // NULL is not equal to the empty string in SQL, so asking for the host "" does not find the
    // old row either.
    EXPECT_FALSE(db.GetFirstFileToSync(""));
    db.AddFileToSync("/m/new", "h");
    EXPECT_EQ(db.GetHostsToSync(), std::vector<std::string>{"h"});
    db.AddFileToSync("/m/old", "h");  // queued already: only mod changes, the host stays NULL
    auto const first = db.GetFirstFileToSync("h");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/m/new");
    db.RemoveFileToSync("/m/old");
    db.RemoveFileToSync("/m/new");
    EXPECT_TRUE(db.GetHostsToSync().empty());
    db.Close();
    // This call destroys the object behind db, which is why the next line goes through db_.
    Open();  // a second start finds the columns present
    EXPECT_TRUE(db_->GetHostsToSync().empty());
}

TEST_F(StateDatabase, EveryOperationOfAClosedDatabaseRaises) {
    // A local object instead of the fixture's, because Open would hand back one that is already
    // open.
    Database db(path_);
    EXPECT_TRUE(db.IsClosed());
    std::vector<std::function<void()>> const operations = {
        [&] { db.AddSyncedFile("/a", "file", 1, 1); },
        [&] { db.GetSyncedFile("/a"); },
        [&] { db.RemoveSyncedFile("/a"); },
        [&] { db.GetCacheSize(); },
        [&] { db.AddFileToSync("/a", "h"); },
        [&] { db.GetFirstFileToSync("h"); },
        [&] { db.RemoveFileToSync("/a"); },
        [&] { db.GetHostsToSync(); },
        [&] { db.RunRenameCVSYNCConversion("/home/u/.CVSYNC"); },
    };
    // The first round meets a database that was never opened, the second one that was opened and
    // closed again; both must give the same message.
    for (int round = 0; round < 2; ++round) {
        for (auto const& op : operations) {
            try {
                op();
                ADD_FAILURE() << "no error on a closed database";
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "Database is closed");
            }
        }
        db.Open();
        EXPECT_FALSE(db.IsClosed());
        db.Close();
        db.Close();  // closing twice does nothing
    }
}

// Covers two ways to reopen: Open on an object that is already open, and a new object on the same
// file.
TEST_F(StateDatabase, OpenLogsThePathAndAReopenKeepsTheData) {
    {
        cs_test::LogCapture log;
        Open().AddSyncedFile("/m/a", "file", 1, 5);
        auto lines = log.Lines();
        // Drops the lines of other modules. On a fresh file the opening line must then be the only
        // one left, with no conversion reported.
        std::erase_if(lines, [](std::string const& l) { return l.rfind("[Database]", 0) != 0; });
        EXPECT_EQ(lines, std::vector<std::string>{"[Database] Opening database " + path_.string()});
    }
    db_->Open();  // the new connection replaces the old one
    EXPECT_EQ(db_->GetCacheSize(), 5u);
    db_.reset();
    EXPECT_EQ(Open().GetSyncedFile("/m/a")->size, 5u);
}

TEST_F(StateDatabase, OpenFailuresCarryTheirCause) {
    // A bare file name has no parent folder. The expected error is the more specific
    // filesystem_error, not the runtime_error with SQLite's text that the second half looks for.
    Database noFolder("CorvaneSyncer.db");
    EXPECT_THROW(noFolder.Open(), fs::filesystem_error);
    fs::create_directories(path_);  // a folder where the file should be
    Database onFolder(path_);
    try {
        onFolder.Open();
        FAIL() << "opened a folder";
    } catch (std::runtime_error const& e) {
        // Compares the beginning only, since the rest of the message is the cause.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open database: ", 0), 0u) << e.what();
    }
}

// One failing step: what to prepare, which change the trigger refuses, the call that makes this
// change and the full text of the exception.
struct FailureCase {
    char const* name;
    std::function<void(Database&)> before;  // runs before the trigger exists
    std::string trigger;                    // "BEFORE <event> ON <table>"
    std::function<void(Database&)> operation;
    std::string text;  // what the failure says
};

// GoogleTest finds this function through the argument's type and uses it to show the parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(FailureCase const& c, std::ostream* out) {
    *out << c.name;
}

class FailureTexts : public StateDatabase, public testing::WithParamInterface<FailureCase> {};

// A trigger that refuses the change stands in for any failing step: SQLite answers with a
// constraint violation (code 19) and the trigger's message.
TEST_P(FailureTexts, SayWhatFailedAsTheOperationTellsIt) {
    auto& db = Open();
    auto const& c = GetParam();
    // Cases written with {} have an empty function here, and calling that would throw
    // std::bad_function_call.
    if (c.before) {
        c.before(db);
    }
    // Created after the preparation, which often makes the very kind of change that is refused. It
    // comes from the second connection while the database stays open, so statements prepared
    // earlier must respect it too.
    Exec("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    try {
        c.operation(db);
        ADD_FAILURE() << "the trigger let the change pass";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), c.text);
    }
}

// Serves as preparation and as operation: the first call inserts the record, a second call finds
// it and takes the update path.
void AddFile(Database& db) {
    db.AddSyncedFile("/m/a", "file", 1, 10);
}

// A row trigger fires only for a row that is really changed, so the update and delete cases store
// that row first. "InsertCacheSize" uses a type without a total, since a known type would update
// its total instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTexts,
    testing::Values(
        // Statement steps go on with a newline and SQLite's message, without the code.
        FailureCase{"InsertSyncedFile",
                    {},
                    "BEFORE INSERT ON SyncFile",
                    AddFile,
                    "Failed to insert synced file: /m/a:\nrefused"},
        FailureCase{"UpdateSyncedFile", AddFile, "BEFORE UPDATE ON SyncFile", AddFile,
                    "Failed to update synced file: /m/a:\nrefused"},
        FailureCase{"InsertCacheSize",
                    {},
                    "BEFORE INSERT ON CacheSize",
                    [](Database& db) { db.AddSyncedFile("/m/k", "newkind", 1, 1); },
                    "Failed to insert cachesize: newkind:\nrefused"},
        FailureCase{"UpdateCacheSize", AddFile, "BEFORE UPDATE ON CacheSize",
                    [](Database& db) { db.AddSyncedFile("/m/b", "file", 1, 1); },
                    "Failed to update cache size: file:\nrefused"},
        FailureCase{"DeleteSyncedFile", AddFile, "BEFORE DELETE ON SyncFile",
                    [](Database& db) { db.RemoveSyncedFile("/m/a"); },
                    "Failed to delete synced file: /m/a:\nrefused"},
        FailureCase{"InsertFileToSync",
                    {},
                    "BEFORE INSERT ON FileToSync",
                    [](Database& db) { db.AddFileToSync("/m/q", "h"); },
                    "Failed to insert filetosync: /m/q:\nrefused"},
        FailureCase{"DeleteFileToSync", [](Database& db) { db.AddFileToSync("/m/q", "h"); },
                    "BEFORE DELETE ON FileToSync",
                    [](Database& db) { db.RemoveFileToSync("/m/q"); },
                    "Failed to delete file to sync: /m/q:\nrefused"},
        FailureCase{"InsertConversion",
                    {},
                    "BEFORE INSERT ON DBConv",
                    [](Database& db) { db.RunRenameCVSYNCConversion("/home/u/.CVSYNC"); },
                    "Failed to insert dbconv: CacheRootRename:\nrefused"},
        // The conversion's own statements end with the code.
        FailureCase{"ConversionRename",
                    [](Database& db) { db.AddSyncedFile("/home/u/CVSYNC/a", "file", 1, 1); },
                    "BEFORE UPDATE ON SyncFile",
                    [](Database& db) { db.RunRenameCVSYNCConversion("/home/u/.CVSYNC"); },
                    "Failed to rename synced files: 19"},
        FailureCase{"ConversionDelete",
                    [](Database& db) {
                        // Old and new path both exist, so the conversion has to delete the old
                        // record rather than rename it, which leads it to the refused DELETE.
                        db.AddSyncedFile("/home/u/CVSYNC/dup", "file", 1, 1);
                        db.AddSyncedFile("/home/u/.CVSYNC/dup", "file", 1, 1);
                    },
                    "BEFORE DELETE ON SyncFile",
                    [](Database& db) { db.RunRenameCVSYNCConversion("/home/u/.CVSYNC"); },
                    "Failed to delete synced files: 19"}),
    [](auto const& info) { return std::string(info.param.name); });

// Each file has size 1, so the total in bytes must equal the number of rows: 8 * 150 = 1200. A
// lost update of the total would show even if all the rows were there.
TEST_F(StateDatabase, EightConcurrentWritersLoseNoRow) {
    auto& db = Open();
    constexpr int kThreads = 8;
    constexpr int kRows = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run.
        threads.emplace_back([&db, t] {
            for (int i = 0; i < kRows; ++i) {
                auto const p = "/m/t" + std::to_string(t) + "/f" + std::to_string(i);
                db.AddSyncedFile(p, "file", i, 1);
                db.AddFileToSync(p, "host" + std::to_string(t));
            }
        });
    }
    // The counts below, and the fixture's plain counter, may be read only after all writers have
    // ended.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(Count("1"), kThreads * kRows);
    EXPECT_EQ(db.GetCacheSize(), static_cast<std::uint64_t>(kThreads * kRows));
    EXPECT_EQ(queuedEvents_, kThreads * kRows);
    EXPECT_EQ(db.GetHostsToSync().size(), static_cast<std::size_t>(kThreads));
}

// Writers at once share commits; each must still come back only with its record stored, as a
// second connection (another program, or this one after a crash) sees it, and as the lookups
// that read beside the writer see it.
TEST_F(StateDatabase, ConcurrentWritersReturnOnlyOnceTheirRecordIsCommitted) {
    auto& db = Open();
    constexpr int kThreads = 7;
    constexpr int kRows = 60;
    std::atomic<int> unseen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has a connection of its own, which cannot see what the database has
            // written but not yet committed.
            sqlite3* raw = nullptr;
            sqlite3_open(path_.string().c_str(), &raw);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM SyncFile WHERE path = ?", -1, &st,
                               nullptr);
            for (int i = 0; i < kRows; ++i) {
                // Gives each thread its own paths within one shared folder: row 2 of thread 3 is
                // f17, as 2 * 7 + 3 = 17.
                auto const p = "/m/d/f" + std::to_string(i * kThreads + t);
                db.AddSyncedFile(p, "file", i, 1);
                // SQLITE_STATIC makes SQLite read the string in place. That holds here because the
                // string lives until after the step, and the next round binds a new one before it
                // steps again.
                sqlite3_bind_text(st, 1, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
                if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int64(st, 0) != 1) {
                    ++unseen;
                }
                // Ends the read, so that the next step sees later commits; a statement that has
                // not been reset also refuses new bindings.
                sqlite3_reset(st);
                if (!db.GetSyncedFile(p)) {
                    ++unseen;
                }
            }
            // sqlite3_close refuses to close a connection that still has a statement, so the
            // statement goes first.
            sqlite3_finalize(st);
            sqlite3_close(raw);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(unseen, 0);
    EXPECT_EQ(Count("1"), kThreads * kRows);
    EXPECT_EQ(db.GetCacheSize(), static_cast<std::uint64_t>(kThreads * kRows));
}

// A write that fails beside others committed with it takes only itself back: theirs are stored,
// its own is not, and only its writer hears of the failure.
TEST_F(StateDatabase, AFailingWriteAmongConcurrentOnesFailsAlone) {
    auto& db = Open();
    std::atomic<int> fileEvents{0};
    db.SetCacheSizeListener([&](std::string const& type, std::uint64_t, std::uint64_t) {
        // Throws from inside the write, for the types of the failing records only, and so picks
        // out single writes among those committed together.
        if (type.starts_with("bad")) {
            throw std::runtime_error("listener failed");
        }
        ++fileEvents;
    });
    constexpr int kThreads = 7;
    constexpr int kRows = 60;
    std::atomic<int> goodFailed{0};
    std::atomic<int> badStored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRows; ++i) {
                auto const p = "/m/d/f" + std::to_string(i * kThreads + t);
                // Thread 0 fails on its even rows, 30 of its 60; the other six threads write good
                // rows throughout. That leaves 420 - 30 = 390 rows.
                bool const bad = t == 0 && i % 2 == 0;
                try {
                    db.AddSyncedFile(p, bad ? "bad" + std::to_string(i) : "file", i, 1);
                    // Reached only when the call returned normally, so a failing write that came
                    // back without an exception is counted here.
                    badStored += bad;
                } catch (std::runtime_error const&) {
                    goodFailed += !bad;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    int const bad = kRows / 2;
    EXPECT_EQ(goodFailed, 0);
    EXPECT_EQ(badStored, 0);
    EXPECT_EQ(Count("1"), kThreads * kRows - bad);
    EXPECT_EQ(Count("type LIKE 'bad%'"), 0);
    EXPECT_EQ(db.GetCacheSize(), static_cast<std::uint64_t>(kThreads * kRows - bad));
    // Exactly one event per stored file: a good write that was repeated because of a failing
    // neighbour must not be reported twice.
    EXPECT_EQ(fileEvents, kThreads * kRows - bad);
}

TEST_F(StateDatabase, CacheRootConversionRewritesOnlyTheOldFolderPrefix) {
    auto& db = Open();
    db.AddSyncedFile("/home/u/CVSYNC/srv/a", "file", 1, 10);
    db.AddSyncedFile("/home/u/CVSYNC/srv/CVSYNC/b", "file", 1, 20);  // deeper: stays inside
    db.AddSyncedFile("/home/u/CVSYNC/dup", "file", 1, 30);
    db.AddSyncedFile("/home/u/.CVSYNC/dup", "file", 1, 40);           // the new path exists
    db.AddSyncedFile("/home/u/.CVSYNC/srv/CVSYNC/c", "file", 1, 50);  // server folder named so
    db.AddSyncedFile("/home/u/cvsync/x", "file", 1, 60);              // another case: not ours
    db.AddSyncedFile("/other/CVSYNC/y", "file", 1, 70);
    // Drops the seven events of the setup; the conversion must then report its change of the total
    // once, not per row.
    events_.clear();
    EXPECT_EQ(db.RunRenameCVSYNCConversion("/home/u/.CVSYNC"), 3);  // 2 renamed, 1 deleted
    EXPECT_TRUE(db.GetSyncedFile("/home/u/.CVSYNC/srv/a"));
    auto const deeper = db.GetSyncedFile("/home/u/.CVSYNC/srv/CVSYNC/b");
    ASSERT_TRUE(deeper);
    EXPECT_EQ(deeper->size, 20u);
    EXPECT_EQ(Count("path = '/home/u/.CVSYNC/srv/CVSYNC/b' COLLATE BINARY"), 1);
    EXPECT_FALSE(db.GetSyncedFile("/home/u/CVSYNC/dup"));
    // The size tells the two duplicates apart: 40 is the record that was at the new path before,
    // 30 the one from the old folder.
    EXPECT_EQ(db.GetSyncedFile("/home/u/.CVSYNC/dup")->size, 40u);
    EXPECT_TRUE(db.GetSyncedFile("/home/u/.CVSYNC/srv/CVSYNC/c"));
    EXPECT_EQ(Count("path = '/home/u/cvsync/x' COLLATE BINARY"), 1);
    EXPECT_TRUE(db.GetSyncedFile("/other/CVSYNC/y"));
    EXPECT_EQ(Count("1"), 6);
    // The seven files add up to 280 bytes; renaming moves none of them out of the total, so 280 -
    // 30 = 250.
    EXPECT_EQ(db.GetCacheSize(), 250u);  // the deleted duplicate's 30 bytes left the total
    EXPECT_EQ(events_, (std::vector<SizeEvent>{{"file", 280, 250}}));
    // A second start applies nothing.
    db.AddSyncedFile("/home/u/CVSYNC/late", "file", 1, 1);
    EXPECT_EQ(db.RunRenameCVSYNCConversion("/home/u/.CVSYNC"), 0);
    // The conversion is recorded as applied, so a record that appears in the old folder later
    // stays where it is.
    EXPECT_TRUE(db.GetSyncedFile("/home/u/CVSYNC/late"));
}

struct RootSpelling {
    char const* name;
    char const* root;
};

// Shows the spelling of the root in a failure, since the case's name is in the test's name
// already.
void PrintTo(RootSpelling const& c, std::ostream* out) {
    *out << c.root;
}

class CacheRootSpellings : public StateDatabase,
                           public testing::WithParamInterface<RootSpelling> {};

// A server folder named CVSYNC at the top of the mirror looks like the old folder seen from a
// root spelled with a trailing slash: only the real old folder moves.
TEST_P(CacheRootSpellings, FindTheOldFolderBesideTheRoot) {
    // The sizes mark the two files. Read carelessly, "/home/u/.CVSYNC/" has "/home/u/.CVSYNC" as
    // its parent, and the old folder would seem to be "/home/u/.CVSYNC/CVSYNC"; then the 20-byte
    // record would move in place of the 10-byte one.
    auto& db = Open();
    db.AddSyncedFile("/home/u/CVSYNC/top.txt", "file", 1, 10);
    db.AddSyncedFile("/home/u/.CVSYNC/CVSYNC/top.txt", "file", 1, 20);
    EXPECT_EQ(db.RunRenameCVSYNCConversion(GetParam().root), 1);
    auto const moved = db.GetSyncedFile("/home/u/.CVSYNC/top.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size, 10u);
    EXPECT_EQ(Count("path = '/home/u/.CVSYNC/top.txt' COLLATE BINARY"), 1);
    EXPECT_EQ(Count("path = '/home/u/.CVSYNC/CVSYNC/top.txt' COLLATE BINARY"), 1);
    EXPECT_EQ(Count("1"), 2);
}

// All four name the same folder once dot segments and extra slashes are taken out, and the renamed
// record must carry the plain form whichever was given.
INSTANTIATE_TEST_SUITE_P(Cases, CacheRootSpellings,
                         testing::Values(RootSpelling{"Plain", "/home/u/.CVSYNC"},
                                         RootSpelling{"TrailingSlash", "/home/u/.CVSYNC/"},
                                         RootSpelling{"TwoTrailingSlashes", "/home/u/.CVSYNC//"},
                                         RootSpelling{"DotSegments", "/home/./u//.CVSYNC/."}),
                         [](auto const& info) { return std::string(info.param.name); });

// Totals are unsigned, so a subtraction below zero would wrap round to a huge cache size; they
// have to stop at 0 instead.
TEST_F(StateDatabase, TotalsStopAtZero) {
    auto& db = Open();
    db.AddSyncedFile("/m/a", "file", 1, 100);
    Exec("UPDATE CacheSize SET size = 30 WHERE type = 'file'");  // a total the rows don't explain
    // Takes 100 bytes from a total of 30.
    db.RemoveSyncedFile("/m/a");
    EXPECT_EQ(db.GetCacheSize(), 0u);
    db.AddSyncedFile("/m/b", "file", 1, 100);
    // The total is changed behind the open database, which must work from the table: with the
    // earlier 100 still in use, the next write would give 100 + 5 - 100 = 5, not 0.
    Exec("UPDATE CacheSize SET size = 10 WHERE type = 'file'");
    db.AddSyncedFile("/m/b", "file", 1, 5);  // 10 + 5 - 100
    EXPECT_EQ(db.GetCacheSize(), 0u);
}

}  // namespace
