// The state database beside a bare SQLite loop that runs the same prepared statements with the
// same pragmas: the limit of what the database can do for a write and a lookup, and for seven
// writers at once.

#include "cs_database.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace fs = boost::filesystem;

namespace {

// Times adding and looking up synced files through the database class, and the same work through a
// hand-written SQLite connection. A benchmark makes its own temporary folder, opens a store in it,
// feeds it generated paths and deletes the folder once the store is closed. The single-threaded
// runs keep their store on the stack. The runs with seven writers reach theirs through one global
// object, which thread 0 fills before the timed loop and empties after it, relying on the barriers
// Google Benchmark puts at both ends of that loop.
fs::path freshFolder() {
    auto folder = fs::temp_directory_path() / fs::unique_path("cs-dbbench-%%%%%%%%");
    fs::create_directories(folder);
    return folder;
}

// Different numbers give paths that differ in their digits, so the case-insensitive key of
// SyncFile never merges two of them.
std::string pathOf(std::int64_t i) {
    return "/home/u/.CVSYNC/srv/folder/file" + std::to_string(i);
}

void BM_Ours_AddSyncedFile(benchmark::State& state) {
    auto const folder = freshFolder();
    {
        // The enclosing block closes the database before remove_all deletes the files under it.
        CorvaneSyncer::Database db(folder / "state.db");
        db.Open();
        std::int64_t i = 0;
        for (auto _ : state) {
            // The counter never repeats within a run, so each call records a new path and the
            // table grows as the loop runs.
            db.AddSyncedFile(pathOf(i++), "file", 1700000000, 4096);
        }
        state.SetItemsProcessed(state.iterations());
    }
    fs::remove_all(folder);
}

void BM_Ours_GetSyncedFile(benchmark::State& state) {
    auto const folder = freshFolder();
    {
        CorvaneSyncer::Database db(folder / "state.db");
        db.Open();
        // The rows are laid down before the timed loop. The lookups wrap at the same 10000, so
        // number 10000 asks for file0 again and each one names a recorded path.
        for (int i = 0; i < 10000; ++i) {
            db.AddSyncedFile(pathOf(i), "file", 1700000000, 4096);
        }
        std::int64_t i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(db.GetSyncedFile(pathOf(i++ % 10000)));
        }
        state.SetItemsProcessed(state.iterations());
    }
    fs::remove_all(folder);
}

// The peer: the C API with the same SQL, pragmas and steps, and nothing around them.
struct Bare {
    // The object owns the connection and its five statements. They are compiled once here and
    // reused, so add and get pay for binding and stepping but not for parsing SQL.
    sqlite3* db = nullptr;
    sqlite3_stmt* selectFile = nullptr;
    sqlite3_stmt* insertFile = nullptr;
    sqlite3_stmt* selectSize = nullptr;
    sqlite3_stmt* updateSize = nullptr;
    sqlite3_stmt* insertSize = nullptr;

    explicit Bare(fs::path const& path) {
        sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr);
        // In WAL mode with synchronous=NORMAL a commit appends to the log without waiting for a
        // disk sync; syncs happen at checkpoints. With another setting the cost of a sync could
        // hide the cost of the calls being compared.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // The tables have to exist before the statements below are prepared, because SQLite
        // resolves table and column names while it compiles.
        sqlite3_exec(db,
                     "CREATE table IF NOT EXISTS SyncFile (path TEXT NOT NULL PRIMARY KEY COLLATE "
                     "NOCASE, type TEXT, mod INTEGER NOT NULL, size INTEGER NOT NULL, syncdate "
                     "INTEGER NOT NULL);CREATE table IF NOT EXISTS CacheSize (type TEXT PRIMARY "
                     "KEY, size INTEGER NOT NULL)",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "SELECT * FROM SyncFile WHERE path = ?", -1, &selectFile, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO SyncFile (path, type, mod, size, syncdate) VALUES (?, ?, "
                           "?, ?, ?)",
                           -1, &insertFile, nullptr);
        sqlite3_prepare_v2(db, "SELECT * FROM CacheSize WHERE type = ?", -1, &selectSize, nullptr);
        sqlite3_prepare_v2(db, "UPDATE CacheSize SET size = ? WHERE type = ?", -1, &updateSize,
                           nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO CacheSize (type, size) VALUES (?, ?)", -1, &insertSize,
                           nullptr);
    }
    ~Bare() {
        // Statements go before the connection: sqlite3_close refuses to close while one is still
        // open. Finalizing a null statement does nothing.
        for (auto* s : {selectFile, insertFile, selectSize, updateSize, insertSize}) {
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
    }
    void add(std::string const& path) {
        auto const now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // One transaction spans the lookup, the insert and the running total, so the file row and
        // the total are committed together and a record costs one commit.
        sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so path must
        // stay alive until the step is done. The binding survives the reset, which is harmless
        // because the parameter is bound again before the next step.
        sqlite3_bind_text(selectFile, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
        bool const exists = sqlite3_step(selectFile) == SQLITE_ROW;
        // A statement must be reset before it can be bound again, and until then the finished
        // lookup would still count as a running read.
        sqlite3_reset(selectFile);
        if (!exists) {
            sqlite3_bind_text(insertFile, 1, path.data(), static_cast<int>(path.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(insertFile, 2, "file", 4, SQLITE_STATIC);
            sqlite3_bind_int64(insertFile, 3, 1700000000);
            sqlite3_bind_int64(insertFile, 4, 4096);
            sqlite3_bind_int64(insertFile, 5, now);
            sqlite3_step(insertFile);
            sqlite3_reset(insertFile);
        }
        sqlite3_bind_text(selectSize, 1, "file", 4, SQLITE_STATIC);
        // The first record of a type inserts its total and later ones add to it: three new files
        // give 4096, then 8192, then 12288.
        if (sqlite3_step(selectSize) == SQLITE_ROW) {
            // The column is read before the reset, which ends access to the current row.
            auto const total = sqlite3_column_int64(selectSize, 1);
            sqlite3_reset(selectSize);
            sqlite3_bind_int64(updateSize, 1, total + 4096);
            sqlite3_bind_text(updateSize, 2, "file", 4, SQLITE_STATIC);
            sqlite3_step(updateSize);
            sqlite3_reset(updateSize);
        } else {
            sqlite3_reset(selectSize);
            sqlite3_bind_text(insertSize, 1, "file", 4, SQLITE_STATIC);
            sqlite3_bind_int64(insertSize, 2, 4096);
            sqlite3_step(insertSize);
            sqlite3_reset(insertSize);
        }
        sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
    }
    bool get(std::string const& path) {
        sqlite3_bind_text(selectFile, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
        bool const row = sqlite3_step(selectFile) == SQLITE_ROW;
        if (row) {
            // Columns follow the order of the CREATE statement, counted from 0: 1 is type and 3 is
            // size. Reading them makes the lookup fetch values as well as find the row.
            benchmark::DoNotOptimize(sqlite3_column_text(selectFile, 1));
            benchmark::DoNotOptimize(sqlite3_column_int64(selectFile, 3));
        }
        sqlite3_reset(selectFile);
        return row;
    }
};

void BM_Bare_AddSyncedFile(benchmark::State& state) {
    auto const folder = freshFolder();
    {
        Bare bare(folder / "state.db");
        std::int64_t i = 0;
        for (auto _ : state) {
            bare.add(pathOf(i++));
        }
        state.SetItemsProcessed(state.iterations());
    }
    fs::remove_all(folder);
}

void BM_Bare_GetSyncedFile(benchmark::State& state) {
    auto const folder = freshFolder();
    {
        Bare bare(folder / "state.db");
        for (int i = 0; i < 10000; ++i) {
            bare.add(pathOf(i));
        }
        std::int64_t i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(bare.get(pathOf(i++ % 10000)));
        }
        state.SetItemsProcessed(state.iterations());
    }
    fs::remove_all(folder);
}

// Seven writers at once, as the workers of a folder pull record their files; the peer keeps one
// transaction per record behind one lock.
struct Shared {
    fs::path folder;
    // A run fills either ours or bare, and the other stays null.
    std::unique_ptr<CorvaneSyncer::Database> ours;
    std::unique_ptr<Bare> bare;
    // Bare's statements carry bindings and a position from one call to the next, so two threads
    // inside add would overwrite each other's values and mix their transactions. The lock
    // therefore covers the whole record.
    std::mutex bareMutex;
    std::atomic<std::int64_t> next{0};
};
Shared shared;

constexpr int kWriters = 7;

template <class Add>
void sevenWriters(benchmark::State& state, bool bare, Add const& add) {
    // The other threads may skip this block because they cannot pass the start of the timed loop
    // until thread 0 has reached it too.
    if (state.thread_index() == 0) {
        shared.folder = freshFolder();
        shared.next = 0;
        if (bare) {
            shared.bare = std::make_unique<Bare>(shared.folder / "state.db");
        } else {
            shared.ours = std::make_unique<CorvaneSyncer::Database>(shared.folder / "state.db");
            shared.ours->Open();
        }
    }
    // The next path of one shared sequence, as workers take a folder's files in order.
    for (auto _ : state) {
        // The atomic increment alone makes the numbers unique. No other data is published through
        // it, so relaxed order is enough.
        add(pathOf(shared.next.fetch_add(1, std::memory_order_relaxed)));
    }
    state.SetItemsProcessed(state.iterations());
    // The loop ends for all threads before one goes on, so no writer is still using the store.
    // Both pointers are reset, which closes the one in use, before its folder is removed.
    if (state.thread_index() == 0) {
        shared.ours.reset();
        shared.bare.reset();
        fs::remove_all(shared.folder);
    }
}

void BM_Ours_AddSyncedFileSevenWriters(benchmark::State& state) {
    sevenWriters(state, false, [](std::string const& path) {
        shared.ours->AddSyncedFile(path, "file", 1700000000, 4096);
    });
}

void BM_Bare_AddSyncedFileSevenWriters(benchmark::State& state) {
    sevenWriters(state, true, [](std::string const& path) {
        std::lock_guard const lock(shared.bareMutex);
        shared.bare->add(path);
    });
}

}  // namespace

// Wall-clock time is used because a writer waiting for a lock consumes almost no processor time,
// and that wait is part of what is compared.
BENCHMARK(BM_Ours_AddSyncedFileSevenWriters)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_Bare_AddSyncedFileSevenWriters)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_Ours_AddSyncedFile);
BENCHMARK(BM_Bare_AddSyncedFile);
BENCHMARK(BM_Ours_GetSyncedFile);
BENCHMARK(BM_Bare_GetSyncedFile);

BENCHMARK_MAIN();
