#include "qz_fileevents.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace qz_platform {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::uint32_t FlagsOf(std::uint32_t mask) {
    std::uint32_t flags = (mask & IN_ISDIR) != 0 ? kItemIsDir : kItemIsFile;
    if ((mask & IN_CREATE) != 0) {
        flags |= kItemCreated;
    }
    if ((mask & IN_DELETE) != 0) {
        flags |= kItemRemoved;
    }
    if ((mask & IN_ATTRIB) != 0) {
        flags |= kItemInodeMetaMod;
    }
    if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
        flags |= kItemModified;
    }
    if ((mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
        flags |= kItemRenamed;
    }
    return flags;
}

bool IsBelow(std::string const& path, std::string const& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool IsFolderEntry(std::string const& path, unsigned char type) {
    if (type != DT_UNKNOWN) {
        return type == DT_DIR;
    }
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

FileEventStream::FileEventStream(std::string root, BatchHandler handler)
    : FileEventStream(std::move(root), std::move(handler), Options{}) {}

FileEventStream::FileEventStream(std::string root, BatchHandler handler, Options options)
    : root_(WithoutTrailingSlash(std::move(root))),
      handler_(std::move(handler)),
      options_(std::move(options)),
      buffer_(options_.readSize) {
    if (!options_.addWatch) {
        options_.addWatch = [](int fd, char const* path, std::uint32_t mask) {
            return inotify_add_watch(fd, path, mask);
        };
    }
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    }
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        int const error = errno;
        close(inotify_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    if (int const wd = options_.addWatch(inotify_, root_.c_str(), kWatchMask); wd < 0) {
        int const error = errno;
        close(wake_);
        close(inotify_);
        throw std::system_error(error, std::generic_category(), "inotify_add_watch " + root_);
    }
    WatchTree(root_, false);
}

FileEventStream::~FileEventStream() {
    close(wake_);
    close(inotify_);
}

void FileEventStream::Interrupt() {
    std::uint64_t const one = 1;
    // The counter only saturates after 2^64-1 unread calls, so a failed write changes nothing.
    [[maybe_unused]] auto const written = write(wake_, &one, sizeof one);
}

void FileEventStream::RunFor(std::chrono::milliseconds slice) {
    auto const end = Clock::now() + slice;
    for (;;) {
        auto const now = Clock::now();
        if (due_ && now >= *due_) {
            Deliver();
            return;
        }
        if (now >= end) {
            return;
        }
        auto wait = end - now;
        if (due_) {
            wait = std::min(wait, *due_ - now);
        }
        // Rounded up, so a wait for a due batch does not spin on a timeout of 0.
        auto const waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int const ready = poll(fds, 2, static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready <= 0) {
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto const got = read(wake_, &count, sizeof count);
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            ReadEvents();
        }
    }
}

// One read per call, so a batch falls due between reads even while events keep coming.
bool FileEventStream::ReadEvents() {
    char const* const buffer = buffer_.data();
    ssize_t const length = read(inotify_, buffer_.data(), buffer_.size());
    for (ssize_t at = 0; at < length;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        char const* name = event.len != 0 ? buffer + at + sizeof(inotify_event) : nullptr;
        HandleEvent(event.wd, event.mask, event.cookie, name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
    return length > 0;
}

void FileEventStream::HandleEvent(int wd, std::uint32_t mask, std::uint32_t cookie,
                                  char const* name) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
        FlushHeldMove();
        Add(root_, kMustScanSubDirs | kKernelDropped);
        // Folders made or moved while events were lost would stay unwatched for good: walk the
        // tree again. A folder already watched keeps its watch and takes its current path.
        WatchTree(root_, false);
        return;
    }
    auto const found = folders_.find(wd);
    if (found == folders_.end()) {
        return;  // a watch already given up (its folder was removed or moved out)
    }
    if ((mask & IN_IGNORED) != 0) {
        folders_.erase(found);
        return;
    }
    std::string const folder = found->second;
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // A folder below the root is reported by its parent's IN_DELETE or IN_MOVED_FROM.
        if (folder == root_) {
            FlushHeldMove();
            Add(root_, kRootChanged);
        }
        return;
    }
    std::string const path = name != nullptr ? folder + "/" + name : folder;
    bool const isFolder = (mask & IN_ISDIR) != 0;
    bool const pairsWithHeld = held_ && (mask & IN_MOVED_TO) != 0 && held_->cookie == cookie;
    if (held_ && !pairsWithHeld) {
        FlushHeldMove();
    }
    if ((mask & IN_MOVED_FROM) != 0) {
        Open();
        held_ = HeldMove{path, FlagsOf(mask), cookie};
        return;
    }
    if (pairsWithHeld) {
        HeldMove const from = std::move(*held_);
        held_.reset();
        AddMove(from, path, FlagsOf(mask));
        if (isFolder) {
            RenameTree(from.path, path);
        }
        return;
    }
    Add(path, FlagsOf(mask));
    if (isFolder && (mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        WatchTree(path, true);
    }
}

// A move whose other half has not come is a move out of the tree.
void FileEventStream::FlushHeldMove() {
    if (!held_) {
        return;
    }
    HeldMove const from = std::move(*held_);
    held_.reset();
    Add(from.path, from.flags);
    if ((from.flags & kItemIsDir) != 0) {
        ForgetTree(from.path);
    }
}

// Consecutive ids are what pairs the halves of a move, so every other entry leaves a gap after
// its id: two lone halves side by side are never taken for one move.
void FileEventStream::Add(std::string const& path, std::uint32_t flags) {
    if (Merge(path, flags)) {
        return;
    }
    Append(path, flags);
    ++nextId_;
}

void FileEventStream::AddMove(HeldMove const& from, std::string const& to, std::uint32_t toFlags) {
    // Both halves new to the batch stay side by side with consecutive ids; otherwise each half
    // joins its path's entry or stands alone.
    if (batchIndex_.count(from.path) != 0 || batchIndex_.count(to) != 0) {
        Add(from.path, from.flags);
        Add(to, toFlags);
        return;
    }
    Append(from.path, from.flags);
    Append(to, toFlags);
    ++nextId_;
}

bool FileEventStream::Merge(std::string const& path, std::uint32_t flags) {
    auto const found = batchIndex_.find(path);
    if (found == batchIndex_.end()) {
        return false;
    }
    batch_[found->second].flags |= flags;
    return true;
}

void FileEventStream::Open() {
    if (!due_) {
        due_ = Clock::now() + options_.latency;
    }
}

void FileEventStream::Append(std::string const& path, std::uint32_t flags) {
    Open();
    batchIndex_.emplace(path, batch_.size());
    batch_.push_back(FSEvent{path, flags, nextId_++});
}

void FileEventStream::Deliver() {
    // The other half of a held move may be queued already, behind the end of the last read.
    while (held_ && ReadEvents()) {
    }
    FlushHeldMove();
    due_.reset();
    std::vector<FSEvent> batch;
    batch.swap(batch_);
    batchIndex_.clear();
    handler_(batch);
}

bool FileEventStream::WatchFolder(std::string const& folder) {
    int const wd = options_.addWatch(inotify_, folder.c_str(), kWatchMask);
    if (wd >= 0) {
        folders_[wd] = folder;
        return true;
    }
    int const error = errno;
    // Gone again or no folder after all: nothing to watch, nothing to tell.
    if (error != ENOENT && error != ENOTDIR && failedFolders_.insert(folder).second &&
        options_.onWatchFailure) {
        options_.onWatchFailure(folder, error);
    }
    return false;
}

void FileEventStream::WatchTree(std::string const& folder, bool report) {
    WatchFolder(folder);
    // Listed after the watch exists, so an entry made meanwhile is seen at least once.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        return;
    }
    while (dirent const* entry = readdir(dir.get())) {
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string const path = folder + "/" + entry->d_name;
        bool const isFolder = IsFolderEntry(path, entry->d_type);
        if (report) {
            Add(path, kItemCreated | (isFolder ? kItemIsDir : kItemIsFile));
        }
        if (isFolder) {
            WatchTree(path, report);
        }
    }
}

void FileEventStream::ForgetTree(std::string const& folder) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (it->second == folder || IsBelow(it->second, folder)) {
            inotify_rm_watch(inotify_, it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = failedFolders_.begin(); it != failedFolders_.end();) {
        it = *it == folder || IsBelow(*it, folder) ? failedFolders_.erase(it) : std::next(it);
    }
}

void FileEventStream::RenameTree(std::string const& from, std::string const& to) {
    for (auto& [wd, folder] : folders_) {
        if (folder == from || IsBelow(folder, from)) {
            folder = to + folder.substr(from.size());
        }
    }
}

}  // namespace qz_platform
