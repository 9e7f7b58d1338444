// A file-event stream over one folder tree on inotify, delivering batches of per-path events in
// the form of the desktop's event streams: each path with the OR of its event flags and an id,
// collected over a latency window.
//
// inotify reports discrete events per watched folder, so the stream keeps a watch per folder of
// the tree, adds one as a folder appears (by creation or by a move into the tree) and scans the
// new folder, so that entries made before its watch existed still arrive as created. Events are
// turned into flags as follows (file or folder bit from IN_ISDIR):
//
//   IN_CREATE                 kItemCreated
//   IN_DELETE                 kItemRemoved
//   IN_ATTRIB                 kItemInodeMetaMod
//   IN_MODIFY, IN_CLOSE_WRITE kItemModified
//   IN_MOVED_FROM, IN_MOVED_TO kItemRenamed; the two halves of one move (same cookie) become two
//                             entries with consecutive ids, old path first; a lone half (a move
//                             out of or into the tree) is an entry of its own
//   IN_Q_OVERFLOW             kMustScanSubDirs | kKernelDropped on the root: events were lost;
//                             the tree is walked again so that every folder is watched
//   root deleted or moved     kRootChanged on the root
//
// Within one batch a path's flags are OR-ed into its first entry, which keeps its id; a move whose
// halves meet an entry already in the batch is merged the same way, so its halves are no longer
// consecutive. Only the halves of one move have consecutive ids: every other entry leaves a gap
// after its own. Ids grow across batches from 1.
//
// The kernel queues the halves of a move one after the other, but a read may end between them, so
// an IN_MOVED_FROM is held until the next event tells whether its other half came. A held half
// counts as the batch's first entry for the latency, and before a batch goes out what is already
// queued is read, so a move out of the tree goes out with its batch and a move whose halves were
// split over two reads stays one move.
#ifndef QZ_FILEEVENTS_H
#define QZ_FILEEVENTS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qz_platform {

inline constexpr std::uint32_t kMustScanSubDirs = 0x00000001;
inline constexpr std::uint32_t kUserDropped = 0x00000002;
inline constexpr std::uint32_t kKernelDropped = 0x00000004;
inline constexpr std::uint32_t kRootChanged = 0x00000020;
inline constexpr std::uint32_t kItemCreated = 0x00000100;
inline constexpr std::uint32_t kItemRemoved = 0x00000200;
inline constexpr std::uint32_t kItemInodeMetaMod = 0x00000400;
inline constexpr std::uint32_t kItemRenamed = 0x00000800;
inline constexpr std::uint32_t kItemModified = 0x00001000;
inline constexpr std::uint32_t kItemFinderInfoMod = 0x00002000;
inline constexpr std::uint32_t kItemIsFile = 0x00010000;
inline constexpr std::uint32_t kItemIsDir = 0x00020000;

// One entry of a batch: the path below the root (the root's text, "/", the names), its flags and
// its id.
struct FSEvent {
    std::string path;
    std::uint32_t flags = 0;
    std::uint64_t id = 0;

    bool operator==(FSEvent const&) const = default;
};

class FileEventStream {
  public:
    using BatchHandler = std::function<void(std::vector<FSEvent> const&)>;
    // A folder that could not be watched, with the errno of inotify_add_watch (ENOSPC at the
    // watch limit, EACCES, ...); told once per folder. The rest of the tree is still watched.
    using WatchFailure = std::function<void(std::string const& folder, int error)>;
    // inotify_add_watch by default; tests put a failing one in its place.
    using AddWatch = std::function<int(int fd, char const* path, std::uint32_t mask)>;

    struct Options {
        std::chrono::milliseconds latency{250};
        WatchFailure onWatchFailure;
        AddWatch addWatch;
        // Bytes taken from the queue per read; tests make it small to end a read between the
        // halves of a move. At least sizeof(inotify_event) + NAME_MAX + 1 holds any one event.
        std::size_t readSize = 64 * 1024;
    };

    // Watches the tree below `root` from now on; what already exists is not reported. A trailing
    // "/" of the root is dropped. Throws std::system_error when no inotify instance or eventfd can
    // be had, or when the root itself cannot be watched.
    FileEventStream(std::string root, BatchHandler handler, Options options);
    FileEventStream(std::string root, BatchHandler handler);
    ~FileEventStream();
    FileEventStream(FileEventStream const&) = delete;
    FileEventStream& operator=(FileEventStream const&) = delete;

    // Reads events and hands each batch to the handler once its first entry is `latency` old.
    // Returns after one batch was handed over, when Interrupt was called, or after `slice`.
    void RunFor(std::chrono::milliseconds slice);
    // Makes the current or next RunFor return at once. Safe from any thread.
    void Interrupt();

    std::string const& Root() const { return root_; }
    std::size_t WatchCount() const { return folders_.size(); }

  private:
    using Clock = std::chrono::steady_clock;
    struct HeldMove {
        std::string path;
        std::uint32_t flags;
        std::uint32_t cookie;
    };

    // Whether anything was read.
    bool ReadEvents();
    void HandleEvent(int wd, std::uint32_t mask, std::uint32_t cookie, char const* name);
    void FlushHeldMove();
    void Add(std::string const& path, std::uint32_t flags);
    void AddMove(HeldMove const& from, std::string const& to, std::uint32_t toFlags);
    bool Merge(std::string const& path, std::uint32_t flags);
    // Starts the latency of the batch when this is its first entry or held move.
    void Open();
    void Append(std::string const& path, std::uint32_t flags);
    void Deliver();

    // Watches `folder` and the folders below it; with `report`, every entry found is added as
    // created.
    void WatchTree(std::string const& folder, bool report);
    bool WatchFolder(std::string const& folder);
    void ForgetTree(std::string const& folder);
    void RenameTree(std::string const& from, std::string const& to);

    std::string root_;
    BatchHandler handler_;
    Options options_;
    int inotify_ = -1;
    int wake_ = -1;
    std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder path
    std::set<std::string> failedFolders_;
    std::optional<HeldMove> held_;
    std::vector<FSEvent> batch_;
    std::unordered_map<std::string, std::size_t> batchIndex_;  // path -> its entry in batch_
    // Set by the first entry or held move of a batch.
    std::optional<Clock::time_point> due_;
    std::vector<char> buffer_;
    std::uint64_t nextId_ = 1;
};

}  // namespace qz_platform

#endif
