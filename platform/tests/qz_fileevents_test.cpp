// The inotify event stream on a real temporary tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qz_fileevents.h"
#include "qz_watch_limit.h"

namespace qz_platform {
// Failures show the entry, not its bytes.
void PrintTo(FSEvent const& event, std::ostream* out) {
    *out << "{" << event.path << ", 0x" << std::hex << event.flags << std::dec << ", " << event.id
         << "}";
}
}  // namespace qz_platform

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz_platform::FileEventStream;
using qz_platform::FSEvent;

namespace {

// Gives a test its own fresh directory with two siblings in it: "root", which the stream watches,
// and "outside", which it does not. Both lie under one base, so a rename between them is a plain
// move within one file system and gives inotify a single half on the watched side.
class TempTree {
  public:
    TempTree() {
        // mkdtemp overwrites the six X's in this buffer, so it has to be a writable string, and
        // base_ is taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "qz_fileevents_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        base_ = pattern;
        fs::create_directories(Root());
        fs::create_directories(Outside());
    }
    // Uses the overload with an error code: an exception leaving a destructor would end the whole
    // test program.
    ~TempTree() {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }
    // A copy would delete the same directory a second time, or while the first object still uses
    // it.
    TempTree(TempTree const&) = delete;
    TempTree& operator=(TempTree const&) = delete;

    fs::path Root() const { return base_ / "root"; }
    fs::path Outside() const { return base_ / "outside"; }
    // Relative names are resolved below the watched root, so tree / "x" is the entry the recorder
    // later reports as "x".
    fs::path operator/(std::string const& relative) const { return Root() / relative; }

  private:
    fs::path base_;
};

// The temporary ofstream is closed at the end of the statement, so the file is complete on return.
// An existing file is truncated and rewritten, not made anew, which is why such a file is expected
// as modified without created.
void Write(fs::path const& file, std::string const& text = "x") {
    std::ofstream(file) << text;
}

// What the stream handed over, batch by batch, with paths relative to the root.
class Recorder {
  public:
    // The root is given without a trailing "/", because Handler() cuts exactly its length plus one
    // separator from each path.
    explicit Recorder(std::string root) : root_(std::move(root)) {}

    // The returned handler keeps a pointer to this recorder, so the recorder must outlive the
    // stream that calls it. The tests declare it first, and so the stream is destroyed before it.
    FileEventStream::BatchHandler Handler() {
        return [this](std::vector<FSEvent> const& batch) {
            std::vector<FSEvent> relative = batch;
            for (auto& event : relative) {
                // With root "/tmp/r", the path "/tmp/r/sub/old" loses 7 characters and becomes
                // "sub/old". The root itself has no separator to cut, and substr past its end
                // would throw, so it is recorded as ".".
                event.path = event.path == root_ ? "." : event.path.substr(root_.size() + 1);
            }
            batches_.push_back(std::move(relative));
        };
    }

    // Runs the stream until `done` holds for the flags seen so far, or for `limit`.
    bool RunUntil(FileEventStream& stream, std::function<bool()> const& done,
                  std::chrono::milliseconds limit = 5s) {
        // The condition is tested before the deadline, so what was already seen succeeds without
        // another run, even when time is up. The deadline is looked at only between slices, so a
        // call can overrun its limit by about one slice.
        auto const end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            stream.RunFor(100ms);
        }
        return true;
    }
    // Runs the stream for a while, to see that nothing more comes.
    void RunFor(FileEventStream& stream, std::chrono::milliseconds time) {
        auto const end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            stream.RunFor(50ms);
        }
    }

    // The OR of every flag seen for the path; 0 when it never came.
    std::uint32_t Flags(std::string const& path) const {
        // A path can appear in several batches, so its flags are gathered over all of them. Tests
        // use a result of 0 as proof that the path was never reported.
        std::uint32_t flags = 0;
        for (auto const& batch : batches_) {
            for (auto const& event : batch) {
                if (event.path == path) {
                    flags |= event.flags;
                }
            }
        }
        return flags;
    }
    // Every bit asked for must be present, though the bits may have come in different events of
    // the path; further bits do not matter.
    bool Has(std::string const& path, std::uint32_t flags) const {
        return (Flags(path) & flags) == flags;
    }
    std::vector<std::vector<FSEvent>> const& Batches() const { return batches_; }
    // Flattens the batches in order of arrival, so neighbours can be compared even where a batch
    // ends between them.
    std::vector<FSEvent> All() const {
        std::vector<FSEvent> all;
        for (auto const& batch : batches_) {
            all.insert(all.end(), batch.begin(), batch.end());
        }
        return all;
    }
    void Clear() { batches_.clear(); }

  private:
    std::string root_;
    std::vector<std::vector<FSEvent>> batches_;
};

using namespace qz_platform;

// The folder and the old file are made before the stream exists and must not show up; only the
// changes after its construction count.
TEST(FileEvents, WhatExistedIsSilentAndEachPathsFlagsAreJoinedInOneBatch) {
    TempTree tree;
    fs::create_directories(tree / "sub");
    Write(tree / "sub/old");
    Recorder seen(tree.Root().string());
    // The extra "/" checks that the stream normalises its root: Root() must come back without it,
    // or the recorder's cutting of paths would be off by one.
    FileEventStream watched(tree.Root().string() + "/", seen.Handler());
    EXPECT_EQ(watched.Root(), tree.Root().string());

    // Nothing reads the stream yet. The watches exist from construction on, so the kernel queues
    // these changes and the first run finds them together.
    Write(tree / "new");
    fs::permissions(tree / "new", fs::perms::owner_all);
    Write(tree / "sub/old", "changed");
    // inotify keeps the order of events, so once the last change has arrived the earlier ones have
    // too.
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return seen.Has("sub/old", kItemModified); }));

    ASSERT_EQ(seen.Batches().size(), 1u);
    auto const batch = seen.Batches()[0];
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].path, "new");
    // One entry carries all that happened to "new": the open created it, the text modified it and
    // the permission change touched its metadata.
    EXPECT_EQ(batch[0].flags, kItemIsFile | kItemCreated | kItemModified | kItemInodeMetaMod);
    EXPECT_EQ(batch[1].path, "sub/old");
    EXPECT_EQ(batch[1].flags, kItemIsFile | kItemModified);
    // If the first id is 10, the second must be 12 or more, since 10 and 11 would read as a move
    // from "new" to "sub/old".
    EXPECT_GT(batch[1].id, batch[0].id + 1);  // only the halves of a move are consecutive
    // A change to a file is not reported for the folder that holds it.
    EXPECT_EQ(seen.Flags("sub"), 0u);

    // The next batch goes on with the ids.
    Write(tree / "sub/old", "again");
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return seen.Batches().size() == 2; }));
    EXPECT_GT(seen.Batches()[1][0].id, batch[1].id);
}

TEST(FileEvents, ARootThatCannotBeWatchedThrows) {
    TempTree tree;
    try {
        // The error must come from the constructor itself, as the stream is never run here; FAIL
        // is reached only when nothing was thrown.
        FileEventStream watched((tree / "missing").string(), [](auto const&) {});
        FAIL() << "no error";
    } catch (std::system_error const& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST(FileEvents, ABatchIsHeldForTheLatencyFromItsFirstEvent) {
    TempTree tree;
    Recorder seen(tree.Root().string());
    FileEventStream watched(tree.Root().string(), seen.Handler());
    auto const start = std::chrono::steady_clock::now();
    Write(tree / "a");
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return !seen.Batches().empty(); }));
    auto const waited = std::chrono::steady_clock::now() - start;
    // No options are passed, so the bounds enclose the default latency. The lower one shows that
    // the batch was held back. The upper one leaves room for the run slice, since RunUntil checks
    // its condition only between slices.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 600ms);
}

// One rename: both paths are relative to the root, and the name becomes part of the test's name,
// so it may hold only letters, digits and underscores.
struct MoveCase {
    char const* name;
    char const* from;
    char const* to;
};

class FileEventsMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(FileEventsMove, GivesBothHalvesConsecutiveIdsOldPathFirst) {
    TempTree tree;
    // Both folders are made for every case, used or not, because a rename fails when its target
    // folder is missing.
    for (char const* folder : {"x", "y"}) {
        fs::create_directories(tree / folder);
    }
    Write(tree / GetParam().from);
    Recorder seen(tree.Root().string());
    FileEventStream watched(tree.Root().string(), seen.Handler());

    fs::rename(tree / GetParam().from, tree / GetParam().to);
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return !seen.Batches().empty(); }));
    auto const all = seen.All();
    // Exactly two entries: neither the folders involved nor the file's contents may be reported as
    // changed by a move.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].path, GetParam().from);
    EXPECT_EQ(all[1].path, GetParam().to);
    EXPECT_EQ(all[0].flags, kItemIsFile | kItemRenamed);
    EXPECT_EQ(all[1].flags, kItemIsFile | kItemRenamed);
    // Consecutive ids are what ties the halves together: old path n, new path n + 1.
    EXPECT_EQ(all[1].id, all[0].id + 1);
}

INSTANTIATE_TEST_SUITE_P(Platform, FileEventsMove,
                         ::testing::Values(MoveCase{"InOneFolder", "x/a", "x/b"},
                                           MoveCase{"BetweenFolders", "x/a", "y/a"},
                                           MoveCase{"FromTheRootDown", "a", "x/a"}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(FileEvents, AMovedFolderIsWatchedUnderItsNewName) {
    TempTree tree;
    fs::create_directories(tree / "x/deep");
    Recorder seen(tree.Root().string());
    FileEventStream watched(tree.Root().string(), seen.Handler());
    fs::rename(tree / "x", tree / "y");
    // Written before the stream has read the rename. An inotify watch follows the folder itself
    // and not its path, so the event comes from the watch set up as "x/deep" and the stream must
    // have renamed it to "y/deep" by then.
    Write(tree / "y/deep/f");
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return seen.Has("y/deep/f", kItemCreated); }));
    auto const all = seen.All();
    ASSERT_GE(all.size(), 2u);
    // The id's value is not fixed, so the entry's own id is put in; this line checks path and
    // flags, the next one that the second id follows.
    EXPECT_EQ(all[0], (FSEvent{"x", kItemIsDir | kItemRenamed, all[0].id}));
    EXPECT_EQ(all[1], (FSEvent{"y", kItemIsDir | kItemRenamed, all[0].id + 1}));
    EXPECT_EQ(seen.Flags("x/deep/f"), 0u);
}

TEST(FileEvents, MovesOutOfAndIntoTheTreeAreLoneHalves) {
    TempTree tree;
    fs::create_directories(tree / "leaving/inner");
    Write(tree / "file");
    fs::create_directories(tree.Outside() / "coming/inner");
    Write(tree.Outside() / "coming/g");
    Write(tree.Outside() / "coming/inner/h");
    Recorder seen(tree.Root().string());
    FileEventStream watched(tree.Root().string(), seen.Handler());
    // Three watches: the root, "leaving" and "leaving/inner". Afterwards "coming" and
    // "coming/inner" stand in for the latter two.
    std::size_t const before = watched.WatchCount();

    fs::rename(tree / "file", tree.Outside() / "file");
    fs::rename(tree / "leaving", tree.Outside() / "leaving");
    fs::rename(tree.Outside() / "coming", tree / "coming");
    // The moves must be handled before the next two writes. Otherwise the watch on "leaving/inner"
    // could still report "after", and "new" could be found by the scan of "coming" instead of by
    // its watch.
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return seen.Has("coming", kItemRenamed); }));
    Write(tree.Outside() / "leaving/inner/after");  // no longer ours
    Write(tree / "coming/inner/new");               // watched since it came
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return seen.Has("coming/inner/new", kItemCreated); }));
    // Gives stray events time to arrive, so that the checks for absence below mean something.
    seen.RunFor(watched, 300ms);

    EXPECT_EQ(seen.Flags("file"), kItemIsFile | kItemRenamed);
    EXPECT_EQ(seen.Flags("leaving"), kItemIsDir | kItemRenamed);
    EXPECT_EQ(seen.Flags("leaving/inner/after"), 0u);
    EXPECT_EQ(seen.Flags("coming"), kItemIsDir | kItemRenamed);
    // What the moved folder held is told as created, since no event ever named it.
    EXPECT_EQ(seen.Flags("coming/g"), kItemIsFile | kItemCreated);
    EXPECT_EQ(seen.Flags("coming/inner"), kItemIsDir | kItemCreated);
    EXPECT_EQ(seen.Flags("coming/inner/h"), kItemIsFile | kItemCreated);
    EXPECT_EQ(watched.WatchCount(), before);  // two folders gone, two come
    auto const all = seen.All();
    // Three unrelated halves follow one another here. Were "file" 5 and "leaving" 6, a reader
    // would take them for one move; with 5 and 7 it does not.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        if ((all[i].flags & kItemRenamed) != 0 && (all[i + 1].flags & kItemRenamed) != 0) {
            EXPECT_NE(all[i + 1].id, all[i].id + 1)
                << all[i].path << " paired with " << all[i + 1].path;
        }
    }
}

// A lone half has no other half to wait for: it goes out with the latency of its own batch, not
// with whatever happens next in the tree.
TEST(FileEvents, ALoneHalfGoesOutWithinTheLatency) {
    struct Case {
        char const* name;
        bool folder;
        bool intoTheTree;
    } const cases[] = {
        {"file moved out", false, false},
        {"folder moved out", true, false},
        {"file moved in", false, true},
        {"folder moved in", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        fs::path const inside = tree / "moved";
        fs::path const outside = tree.Outside() / "moved";
        // The source lies on the side the entry leaves; the rename below goes to the same name on
        // the other side.
        fs::path const from = c.intoTheTree ? outside : inside;
        if (c.folder) {
            fs::create_directories(from);
        } else {
            Write(from);
        }
        Recorder seen(tree.Root().string());
        FileEventStream watched(tree.Root().string(), seen.Handler());
        std::size_t const before = watched.WatchCount();

        auto const start = std::chrono::steady_clock::now();
        fs::rename(from, c.intoTheTree ? inside : outside);
        ASSERT_TRUE(seen.RunUntil(
            watched, [&] { return !seen.Batches().empty(); }, 2s));
        auto const waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 250ms);
        EXPECT_LT(waited, 600ms);
        // Comparing the whole list also proves that nothing else was reported. The id is copied
        // from the entry, as its value is not fixed.
        EXPECT_EQ(
            seen.All(),
            (std::vector<FSEvent>{{"moved", (c.folder ? kItemIsDir : kItemIsFile) | kItemRenamed,
                                   seen.All()[0].id}}));
        // The folder has no subfolders, so exactly one watch comes or goes. The -1 wraps when
        // added to the unsigned count and still gives the right result: 2 watches become 1.
        int const change = c.folder ? (c.intoTheTree ? 1 : -1) : 0;
        EXPECT_EQ(watched.WatchCount(), before + change);
    }
}

TEST(FileEvents, AMoveWhoseHalvesAreReadApartStaysOneMove) {
    TempTree tree;
    Recorder seen(tree.Root().string());
    FileEventStream::Options options;
    // Every event below takes 32 bytes (a name of up to 15 bytes is padded to 16), so a read of
    // nine ends right after the move's first half; without latency the batch is due at once.
    options.readSize = 9 * 32;
    options.latency = 0ms;
    Write(tree / "a");
    FileEventStream watched(tree.Root().string(), seen.Handler(), options);
    // A symbolic link gives one creation event and no write or close, so eight links fill exactly
    // 8 * 32 = 256 bytes and the move's first half takes the last 32 of the 288.
    for (int i = 0; i < 8; ++i) {
        fs::create_symlink("a", tree / ("link" + std::to_string(i)));
    }
    fs::rename(tree / "a", tree / "b");
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return seen.Flags("b") != 0; }));
    auto const all = seen.All();
    // Eight links and two halves. A stream that gave up on the second half at the end of the read
    // would break the consecutive ids checked below.
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[8], (FSEvent{"a", kItemIsFile | kItemRenamed, all[8].id}));
    EXPECT_EQ(all[9], (FSEvent{"b", kItemIsFile | kItemRenamed, all[8].id + 1}));
}

TEST(FileEvents, ANewFolderFilledAtOnceReportsEveryEntry) {
    TempTree tree;
    Recorder seen(tree.Root().string());
    FileEventStream watched(tree.Root().string(), seen.Handler());
    // Only the root is watched while this tree is built and filled, so everything below "n" has to
    // be found by scanning the new folders once the stream runs.
    fs::create_directories(tree / "n/s/t");
    std::vector<std::string> files;
    for (int i = 0; i < 200; ++i) {
        files.push_back("n/f" + std::to_string(i));
        files.push_back("n/s/t/f" + std::to_string(i));
    }
    for (auto const& file : files) {
        Write(tree / file);
    }
    auto const allSeen = [&] {
        for (auto const& file : files) {
            if (!seen.Has(file, kItemIsFile | kItemCreated)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(seen.RunUntil(watched, allSeen));
    for (char const* folder : {"n", "n/s", "n/s/t"}) {
        EXPECT_TRUE(seen.Has(folder, kItemIsDir | kItemCreated)) << folder;
    }
    // The root, "n", "n/s" and "n/s/t", each counted once however it was discovered.
    EXPECT_EQ(watched.WatchCount(), 4u);
}

// A folder filled by another program in the same instant it is made: its entries come before,
// while and after its watch is added, as the stream starts reading a little later round by round.
// Each must arrive as a created file, and never as another kind.
TEST(FileEvents, AFolderFilledAsItIsMadeReportsEveryFileAsCreated) {
    struct Case {
        char const* name;
        std::vector<std::string> folders;  // made in this order, as mkdir -p does
        std::vector<std::string> files;
        int rounds;
    };
    // numbered("many", 2) gives "many/f0" and "many/f1".
    auto const numbered = [](std::string const& folder, int count) {
        std::vector<std::string> files;
        for (int i = 0; i < count; ++i) {
            files.push_back(folder + "/f" + std::to_string(i));
        }
        return files;
    };
    std::vector<Case> const cases = {
        {"one file in a new folder", {"d"}, {"d/f"}, 40},
        {"nested folders with a file in each",
         {"a", "a/b", "a/b/c"},
         {"a/f", "a/b/f", "a/b/c/f", "a/b/c/g"},
         40},
        {"many files in a new folder", {"many"}, numbered("many", 1000), 8},
    };
    // Picked by round modulo four, so round 5 waits 20us. The spread moves the moment of the first
    // read across the writer's work.
    std::chrono::microseconds const readingLate[] = {0us, 20us, 100us, 500us};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            TempTree tree;
            Recorder seen(tree.Root().string());
            FileEventStream::Options options;
            options.latency = 10ms;  // the rounds, not the collection window, take the time
            FileEventStream watched(tree.Root().string(), seen.Handler(), options);
            // Holds this thread until the writer is really running, so the delay below is measured
            // against its work and not against the time a thread takes to start.
            std::latch writing(1);
            std::thread writer([&] {
                writing.count_down();
                for (auto const& folder : c.folders) {
                    fs::create_directory(tree / folder);
                }
                for (auto const& file : c.files) {
                    Write(tree / file);
                }
            });
            writing.wait();
            std::this_thread::sleep_for(readingLate[round % std::size(readingLate)]);
            auto const allSeen = [&] {
                return std::all_of(c.files.begin(), c.files.end(), [&](std::string const& file) {
                    return seen.Has(file, kItemIsFile | kItemCreated);
                });
            };
            // The result is kept rather than asserted at once: a failed ASSERT returns from the
            // test, and destroying a thread that was not joined ends the program.
            bool const complete = seen.RunUntil(watched, allSeen);
            writer.join();
            // If the first wait ran out while the writer was still busy, the stream gets a second
            // full wait now that all files exist.
            ASSERT_TRUE(complete || seen.RunUntil(watched, allSeen)) << "round " << round;
            for (auto const& file : c.files) {
                // Modified and metadata flags are allowed, as they depend on timing; a file must
                // only never look like a folder, or like something removed or moved.
                EXPECT_EQ(seen.Flags(file) & (kItemIsDir | kItemRemoved | kItemRenamed), 0u)
                    << file;
            }
        }
    }
}

TEST(FileEvents, DeletingAWatchedFolderReportsItsEntriesAndDropsItsWatch) {
    TempTree tree;
    fs::create_directories(tree / "gone/below");
    Write(tree / "gone/f");
    Write(tree / "gone/below/g");
    Recorder seen(tree.Root().string());
    FileEventStream watched(tree.Root().string(), seen.Handler());
    ASSERT_EQ(watched.WatchCount(), 3u);
    fs::remove_all(tree / "gone");
    // remove_all empties a folder before removing it, so the removal of "gone" itself is the last
    // event and the entries below it have been seen by then.
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return seen.Has("gone", kItemRemoved); }));
    EXPECT_EQ(seen.Flags("gone/f"), kItemIsFile | kItemRemoved);
    EXPECT_EQ(seen.Flags("gone/below/g"), kItemIsFile | kItemRemoved);
    EXPECT_EQ(seen.Flags("gone/below"), kItemIsDir | kItemRemoved);
    EXPECT_EQ(seen.Flags("gone"), kItemIsDir | kItemRemoved);
    // Gives the stream time to handle whatever still follows the removal before the watches are
    // counted; only the root's may remain.
    seen.RunFor(watched, 100ms);
    EXPECT_EQ(watched.WatchCount(), 1u);
}

TEST(FileEvents, ALostQueueIsOneDroppedEventOnTheRootAndWatchingGoesOn) {
    long limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    // The limit stays 0 when the file cannot be read, and a very large queue would take too many
    // files to overflow.
    if (limit <= 0 || limit > 200000) {
        GTEST_SKIP() << "the kernel queue holds " << limit << " events";
    }
    TempTree tree;
    Recorder seen(tree.Root().string());
    FileEventStream watched(tree.Root().string(), seen.Handler());
    // Two events per file (created, closed after writing) while nothing reads the queue.
    for (long i = 0; i < limit / 2 + 100; ++i) {
        // With a limit of 16384, the loop makes 8292 files and so 16584 events, more than the
        // queue holds. Nothing is written, so no modification events are added.
        int const fd = open((tree / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    fs::create_directories(tree / "late/deeper");  // its events are lost with the rest
    // "." is the recorder's name for the root, the path on which the loss is reported.
    ASSERT_TRUE(seen.RunUntil(watched, [&] { return seen.Flags(".") != 0; }));
    EXPECT_EQ(seen.Flags("."), kMustScanSubDirs | kKernelDropped);

    // Watching goes on in the folders that came while events were lost.
    Write(tree / "late/deeper/f");
    // This event can come only if the stream looked through the tree again after the loss, as the
    // creation of "late" was never delivered.
    EXPECT_TRUE(seen.RunUntil(watched, [&] { return seen.Has("late/deeper/f", kItemCreated); }));
}

TEST(FileEvents, AFolderThatCannotBeWatchedIsToldOnceAndTheRestIsWatched) {
    TempTree tree;
    fs::create_directories(tree / "locked/open");
    fs::create_directories(tree / "fine");
    std::vector<std::pair<std::string, int>> failures;
    FileEventStream::Options options;
    options.onWatchFailure = [&](std::string const& folder, int error) {
        failures.emplace_back(folder, error);
    };
    // Takes the place of the system call and keeps its contract: -1 with the reason in errno. The
    // refusal therefore does not depend on file permissions, which would not stop a test run as
    // root.
    options.addWatch = [&](int fd, char const* path, std::uint32_t mask) {
        // Tests the start of the last path component: "locked" and "locked2" are refused, while
        // "locked/open" ends in "open" and gets a real watch.
        if (fs::path(path).filename().string().rfind("locked", 0) == 0) {
            errno = EACCES;
            return -1;
        }
        return inotify_add_watch(fd, path, mask);
    };
    Recorder seen(tree.Root().string());
    FileEventStream watched(tree.Root().string(), seen.Handler(), options);
    fs::create_directories(tree / "locked2");
    Write(tree / "locked2/x");
    Write(tree / "locked/open/a");
    Write(tree / "fine/b");
    ASSERT_TRUE(seen.RunUntil(watched, [&] {
        return seen.Has("locked/open/a", kItemCreated) && seen.Has("fine/b", kItemCreated) &&
               seen.Has("locked2/x", kItemCreated);  // found by the scan of the new folder
    }));
    // One report for each refused folder: "locked" from the first scan at construction, then
    // "locked2" when it appeared. The refusal of "locked" did not keep the stream from watching
    // "locked/open" below it.
    EXPECT_EQ(failures,
              (std::vector<std::pair<std::string, int>>{{(tree / "locked").string(), EACCES},
                                                        {(tree / "locked2").string(), EACCES}}));
}

TEST(FileEvents, TheWatchLimitLeavesTheFoldersBeyondItUnwatched) {
    TempTree tree;
    for (char const* folder : {"a", "b", "c", "d"}) {
        fs::create_directories(tree / folder);
    }
    // The root and four folders want five watches; with a limit of 3, three succeed and two are
    // reported as failed, and the constructor must not throw.
    auto const run = qz_test::RunWithWatchLimit(3, [&] {
        int failed = 0;
        bool otherError = false;
        FileEventStream::Options options;
        options.onWatchFailure = [&](std::string const&, int error) {
            ++failed;
            // ENOSPC is what inotify_add_watch gives when the user's watch limit is reached; any
            // other error would mean the folders failed for a different reason.
            otherError |= error != ENOSPC;
        };
        FileEventStream watched(
            tree.Root().string(), [](auto const&) {}, options);
        return watched.WatchCount() == 3 && failed == 2 && !otherError;
    });
    // A machine that cannot set such a limit skips the test instead of failing it.
    if (run == qz_test::WatchLimitRun::NotHere) {
        GTEST_SKIP() << "no user namespace with its own watch limit here";
    }
    EXPECT_EQ(run, qz_test::WatchLimitRun::Passed);
}

TEST(FileEvents, InterruptEndsAWaitAtOnce) {
    TempTree tree;
    Recorder seen(tree.Root().string());
    FileEventStream watched(tree.Root().string(), seen.Handler());
    auto const start = std::chrono::steady_clock::now();
    std::thread waiter([&] { watched.RunFor(10s); });
    // Gives the other thread time to enter its wait, so that the interrupt meets a running wait.
    std::this_thread::sleep_for(50ms);
    watched.Interrupt();
    waiter.join();
    // Far below the 10 s asked for, so only the interrupt can have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

    // An idle slice ends on time.
    auto const idle = std::chrono::steady_clock::now();
    watched.RunFor(100ms);
    auto const took = std::chrono::steady_clock::now() - idle;
    // The lower bound also shows that the earlier interrupt was used up and does not cut the next
    // wait short.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 450ms);
}

}  // namespace
