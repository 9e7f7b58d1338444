// The directory watcher beside inotifywait (Debian's inotify-tools) on the same temporary tree:
// the time from a file's close to its action reaching the callback, and a burst of 100,000
// creates in 1,000 folders until each file has been reported. The watcher's figure includes its
// 0.25 s collection window; inotifywait prints each event as it reads it.
//
// The watcher's side drives the stream itself and hands each batch to handleActions, as the
// watcher's thread does, so that an overflow of the kernel's queue can be seen (the watcher drops
// it silently): a burst run that overflowed says so in its counters.

#include "cs_directorywatcher.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Measures how long a created file takes to be reported, once by the watcher in this process and
// once by an inotifywait child. A benchmark builds a temporary tree, starts one listener on it,
// and then writes files from its own thread. The watcher side receives batches on a second thread
// and stores the first time of each action and path under a mutex, where the benchmark waits for
// it. The inotifywait side has its output lines read from a pipe, and a match is timed when its
// line is read. The listener must be running before the first file is written, or early events
// would be missed.
extern char** environ;

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CorvaneSyncer::DirectoryWatcher;
using CorvaneSyncer::FileAction;

namespace {

constexpr int kBurstFolders = 1000;
constexpr int kBurstFilesPerFolder = 100;
constexpr int kLatencyRounds = 40;

// Owns the temporary tree. The folder "sub" is always made, while the burst folders are made on
// request, so the latency runs watch a small tree.
class TempTree {
  public:
    TempTree() : root_(fs::temp_directory_path() / fs::unique_path("cs_watch_bench_%%%%%%%%")) {
        fs::create_directories(root_ / "sub");
    }
    ~TempTree() {
        // The overload with an error code does not throw, which matters in a destructor.
        boost::system::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path const& Root() const { return root_; }
    void MakeBurstFolders() const {
        for (int i = 0; i < kBurstFolders; ++i) {
            fs::create_directories(BurstFolder(i));
        }
    }
    fs::path BurstFolder(int i) const { return root_ / "burst" / std::to_string(i); }

  private:
    fs::path root_;
};

void WriteAndClose(fs::path const& file) {
    int const fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) {
        // The byte makes the kernel raise a modify event between the create and the close, as with
        // a real small file. If the open failed there is no event at all, and the waiting side
        // ends in its timeout.
        [[maybe_unused]] auto const n = ::write(fd, "x", 1);
        ::close(fd);
    }
}

// Creates every burst file; returns the moment the last one was closed.
Clock::time_point RunBurst(TempTree const& tree) {
    for (int i = 0; i < kBurstFolders; ++i) {
        fs::path const folder = tree.BurstFolder(i);
        for (int j = 0; j < kBurstFilesPerFolder; ++j) {
            WriteAndClose(folder / std::to_string(j));
        }
    }
    return Clock::now();
}

// The vector is taken by value, so sorting leaves the caller's order alone. With no samples no
// counter is set.
void SetPercentiles(benchmark::State& state, std::vector<double> seconds) {
    if (seconds.empty()) {
        return;
    }
    std::sort(seconds.begin(), seconds.end());
    auto const at = [&](double q) {
        // Takes the sample at q times the count, rounded down. With 40 samples p50 is index 20 and
        // p99 is index 39 (39.6 cut), which is also the maximum. The min keeps a q of 1 inside the
        // vector.
        return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(q * seconds.size()))];
    };
    state.counters["p50_ms"] = at(0.50) * 1000;
    state.counters["p99_ms"] = at(0.99) * 1000;
    state.counters["max_ms"] = seconds.back() * 1000;
}

// The watcher's side: the stream on a thread of its own, each batch through handleActions.
class Watched {
  public:
    explicit Watched(fs::path const& root)
        : watcher_(root, [this](fs::path const& path, FileAction action) { Seen(path, action); }),
          stream_(root.string(), [this](std::vector<qz_platform::FSEvent> const& batch) {
              for (auto const& event : batch) {
                  // The batch is searched for the overflow mark before it is passed on, so the
                  // flag is already set when the batch's actions reach Seen.
                  if ((event.flags & qz_platform::kKernelDropped) != 0) {
                      overflowed_ = true;
                  }
              }
              watcher_.handleActions(batch);
          }) {
        // The thread starts in the constructor body, when all members are initialized: the
        // callbacks use the mutex, the condition and the map, which are declared after the stream.
        thread_ = std::thread([this] {
            while (running_) {
                stream_.RunFor(500ms);
            }
        });
    }
    ~Watched() {
        // The flag is cleared before the interrupt. In the other order the thread could wake,
        // still read true and enter RunFor again. The join comes last, so no callback runs while
        // the members are destroyed.
        running_ = false;
        stream_.Interrupt();
        thread_.join();
    }

    // Waits until the path has been reported with the action; the moment it was, or none.
    std::optional<Clock::time_point> WaitFor(std::string const& path, FileAction action) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto const key = Key(path, action);
        // The predicate looks in the map of everything seen so far, so a report that arrived
        // before the wait began is found at once. After five seconds without it the result is
        // empty.
        if (!changed_.wait_for(lock, 5s, [&] { return when_.count(key) != 0; })) {
            return std::nullopt;
        }
        return when_[key];
    }
    // Waits until `count` distinct paths were created; the moment of the last, or none.
    std::optional<Clock::time_point> WaitForCreated(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // An overflow also satisfies the wait, because dropped events can keep the count from ever
        // being reached. The moment returned is then that of the last new file seen so far, and
        // the caller tells the cases apart with Overflowed().
        if (!changed_.wait_for(lock, 120s, [&] { return created_ >= count || overflowed_; })) {
            return std::nullopt;
        }
        return lastCreated_;
    }
    std::size_t CreatedTwice() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return createdTwice_;
    }
    bool Overflowed() const { return overflowed_; }

  private:
    static std::string Key(std::string const& path, FileAction action) {
        // The number needs no separator, since an absolute path starts with a slash: action value
        // 3 on /tmp/a gives "3/tmp/a".
        return std::to_string(static_cast<int>(action)) + path;
    }
    void Seen(fs::path const& path, FileAction action) {
        // The time is taken before the lock, so waiting for the mutex does not count as delay of
        // the report.
        auto const now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        // emplace leaves an existing entry untouched, so the map keeps the first report of each
        // action and path. A repeated create raises createdTwice_ and moves neither created_ nor
        // lastCreated_.
        auto const [at, isNew] = when_.emplace(Key(path.string(), action), now);
        if (action == FileAction::CREATED) {
            if (isNew) {
                ++created_;
                lastCreated_ = now;
            } else {
                ++createdTwice_;
            }
        }
        changed_.notify_all();
    }

    // The stream's callback calls into watcher_, so watcher_ is declared first: it is built before
    // the stream and destroyed after it.
    DirectoryWatcher watcher_;
    qz_platform::FileEventStream stream_;
    // Both flags are read and written on different threads without the mutex, hence the atomics.
    std::atomic<bool> running_{true};
    std::atomic<bool> overflowed_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::string, Clock::time_point> when_;
    std::size_t created_ = 0;
    std::size_t createdTwice_ = 0;
    Clock::time_point lastCreated_{};
};

// inotifywait -m -r over the tree, its lines ("EVENTS path") read from a pipe. It asks for the
// same events as the watcher's stream, so the kernel queues as much for either side.
class Inotifywait {
  public:
    explicit Inotifywait(fs::path const& root) {
        int out[2];
        int err[2];
        // Close-on-exec keeps the pipes' own descriptors out of the child, while the copies made
        // on 1 and 2 below stay open there. The parent closes its write ends after the spawn, so a
        // read reports end of file once the child is gone.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string const rootText = root.string();
        char const* argv[] = {"inotifywait",
                              "-m",
                              "-r",
                              "-e",
                              "create,delete,attrib,modify,close_write,move,delete_self,move_self",
                              "--format",
                              "%e %w%f",
                              "--",
                              rootText.c_str(),
                              nullptr};
        int const spawned = posix_spawnp(&pid_, "inotifywait", &actions, nullptr,
                                         const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The read ends are stored before the result of the spawn is looked at, so the destructor
        // closes them on failure too.
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) {
            // After a failed spawn the pid has no defined value, so it is set back to the one the
            // destructor ignores.
            pid_ = -1;
            return;
        }
        // Ready once it says so on stderr.
        std::string said;
        char buffer[256];
        // The text is collected because the message can be split over two reads. If the child
        // exits first, the read returns 0 and ready_ stays false.
        while (said.find("Watches established.") == std::string::npos) {
            ssize_t const n = ::read(err_, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            said.append(buffer, static_cast<std::size_t>(n));
        }
        ready_ = true;
    }
    ~Inotifywait() {
        // The test is essential: kill with a pid of -1 would signal every process this user may
        // signal. The wait afterwards reaps the child.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    bool Ready() const { return ready_; }

    // The next line it printed, waiting up to `limit`.
    std::optional<std::string> NextLine(std::chrono::milliseconds limit = 5s) {
        auto const end = Clock::now() + limit;
        for (;;) {
            // Lines already buffered are handed out before the time limit is looked at. One read
            // can bring several lines and part of another: after "a\nb" the call returns "a" and
            // "b" stays in pending_ until its line end arrives.
            if (auto const eol = pending_.find('\n'); eol != std::string::npos) {
                std::string line = pending_.substr(0, eol);
                pending_.erase(0, eol + 1);
                return line;
            }
            // The remaining time is worked out again on each pass, so partial reads cannot stretch
            // the limit.
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd fd{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[64 * 1024];
            ssize_t const n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                return std::nullopt;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool ready_ = false;
    std::string pending_;
};

// Closes a new file per round; `seen` waits for the side under test to report it and gives the
// moment it did.
void MeasureCloseTo(
    benchmark::State& state, fs::path const& folder,
    std::function<std::optional<Clock::time_point>(std::string const&)> const& seen) {
    std::vector<double> latencies;
    int round = 0;
    for (auto _ : state) {
        // A new name each round makes every write a creation. Rewriting an old file would raise no
        // create event.
        fs::path const file = folder / (std::to_string(round++) + ".txt");
        WriteAndClose(file);
        auto const closed = Clock::now();
        auto const at = seen(file.string());
        if (!at) {
            state.SkipWithError("the file was not reported");
            return;
        }
        double const seconds = std::chrono::duration<double>(*at - closed).count();
        latencies.push_back(seconds);
        // The time handed in replaces the library's own measurement, which is why both latency
        // benchmarks are registered with UseManualTime.
        state.SetIterationTime(seconds);
    }
    SetPercentiles(state, latencies);
}

void BM_WatcherCloseToCallback(benchmark::State& state) {
    // The tree is declared before the listener and so destroyed after it: watching stops before
    // the files are deleted.
    TempTree tree;
    Watched watched(tree.Root());
    MeasureCloseTo(state, tree.Root() / "sub", [&](std::string const& file) {
        return watched.WaitFor(file, FileAction::CREATED);
    });
}
// A fixed number of rounds gives both sides the same number of samples for the percentiles.
BENCHMARK(BM_WatcherCloseToCallback)
    ->Iterations(kLatencyRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_InotifywaitCloseSeen(benchmark::State& state) {
    TempTree tree;
    Inotifywait peer(tree.Root());
    if (!peer.Ready()) {
        state.SkipWithError("inotifywait did not start (inotify-tools)");
        return;
    }
    MeasureCloseTo(state, tree.Root() / "sub",
                   [&](std::string const& file) -> std::optional<Clock::time_point> {
                       std::optional<std::string> line;
                       // A written file yields several lines, and the one wanted looks like
                       // "CLOSE_WRITE,CLOSE /tmp/x/sub/0.txt". The space in front of the path
                       // makes the whole path match and not just its end. Each line skipped starts
                       // a new five-second limit.
                       while ((line = peer.NextLine()) &&
                              !(line->starts_with("CLOSE_WRITE") && line->ends_with(" " + file))) {
                       }
                       if (!line) {
                           return std::nullopt;
                       }
                       return Clock::now();
                   });
}
BENCHMARK(BM_InotifywaitCloseSeen)
    ->Iterations(kLatencyRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

constexpr std::size_t kBurstFiles = std::size_t{kBurstFolders} * kBurstFilesPerFolder;

void BM_WatcherBurst(benchmark::State& state) {
    TempTree tree;
    // The folders exist before the listener starts, so the burst tests the flow of events and not
    // how fast watches are added to new folders.
    tree.MakeBurstFolders();
    Watched watched(tree.Root());
    for (auto _ : state) {
        auto const start = Clock::now();
        auto const lastClosed = RunBurst(tree);
        auto const done = watched.WaitForCreated(kBurstFiles);
        auto const end = Clock::now();
        state.counters["overflow"] = watched.Overflowed() ? 1 : 0;
        state.counters["reported_twice"] = static_cast<double>(watched.CreatedTwice());
        state.counters["creates_s"] = std::chrono::duration<double>(lastClosed - start).count();
        // Without a last report the time runs to the end of the wait. An overflow shows up in its
        // counter and does not fail the run.
        state.counters["last_report_after_close_s"] =
            std::chrono::duration<double>((done ? *done : end) - lastClosed).count();
        if (!done && !watched.Overflowed()) {
            state.SkipWithError("not every file was reported");
        }
    }
}
// One iteration only: in a second one the files would already exist, so no create events would
// come and the count of distinct paths could not grow.
BENCHMARK(BM_WatcherBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_InotifywaitBurst(benchmark::State& state) {
    TempTree tree;
    tree.MakeBurstFolders();
    Inotifywait peer(tree.Root());
    if (!peer.Ready()) {
        state.SkipWithError("inotifywait did not start (inotify-tools)");
        return;
    }
    for (auto _ : state) {
        auto const start = Clock::now();
        // inotifywait is read while the files are made, so its pipe never blocks it.
        std::size_t lines = 0;
        // The reader alone changes lines while it runs, and this thread looks at it after the
        // join, so a plain integer is enough.
        std::thread reader([&] {
            while (lines < kBurstFiles) {
                // Twenty seconds without a line end the reading, so lost events lead to the error
                // below and not to a hang.
                auto const line = peer.NextLine(20s);
                if (!line) {
                    break;
                }
                // The trailing space leaves out folders, which are printed as "CREATE,ISDIR", and
                // the modify and close lines of the same files are not counted.
                lines += line->starts_with("CREATE ") ? 1 : 0;
            }
        });
        auto const lastClosed = RunBurst(tree);
        reader.join();
        auto const end = Clock::now();
        state.counters["created"] = static_cast<double>(lines);
        state.counters["creates_s"] = std::chrono::duration<double>(lastClosed - start).count();
        state.counters["last_report_after_close_s"] =
            std::chrono::duration<double>(end - lastClosed).count();
        if (lines < kBurstFiles) {
            state.SkipWithError("inotifywait did not report every file");
        }
    }
}
BENCHMARK(BM_InotifywaitBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
