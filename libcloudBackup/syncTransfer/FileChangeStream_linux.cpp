// The change stream on inotify: one descriptor per folder with a watch per
// directory, a timerfd for the one-second tick, one for the ticks asked for
// and an eventfd for stop.
#include "libcloudBackup/syncTransfer/FileChangeStream.h"

#include "common/Dlog.h"
#include "libmodules/LogFuncs_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace {

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR |
                              IN_EXCL_UNLINK;
constexpr uint32_t kSelfMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// Once a burst has begun, what follows within this long joins its batch: a
// download's own temporary file, attributes and rename would otherwise wake
// the listener several times per file. Small beside the folder's settling.
constexpr int kGatherMs = 10;


class InotifyStream : public FileChangeStream {
public:
    explicit InotifyStream(const std::string& root) : rootPath(root) {}
    ~InotifyStream() override {
        for (int fd : {inotifyFd, timerFd, soonFd, stopFd})
            if (fd >= 0) ::close(fd);
    }

    bool start() override {
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        soonFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (inotifyFd < 0 || timerFd < 0 || soonFd < 0 || stopFd < 0) {
            DlogFunc(DLOG_ERROR, "Cannot create the change stream of %s: %s", rootPath.c_str(), strerror(errno));
            return false;
        }
        // First tick at once, then every second.
        itimerspec every{{1, 0}, {0, 1}};
        if (::timerfd_settime(timerFd, 0, &every, nullptr) != 0) {
            DlogFunc(DLOG_ERROR, "Cannot start the commit tick of %s: %s", rootPath.c_str(), strerror(errno));
            return false;
        }
        rootWd = watch(rootPath);
        if (rootWd < 0) return false;
        watchTree(rootPath);
        return true;
    }

    bool wait(std::vector<Event>& batch, bool& tick) override {
        batch.clear();
        tick = false;
        while (batch.empty() && !tick) {
            pollfd fds[4] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}, {timerFd, POLLIN, 0}, {soonFd, POLLIN, 0}};
            if (::poll(fds, 4, -1) < 0) {
                if (errno == EINTR) continue;
                DlogFunc(DLOG_ERROR, "poll of the change stream of %s failed: %s", rootPath.c_str(), strerror(errno));
                return false;
            }
            if (fds[0].revents) return false;
            if (fds[1].revents) {
                readEvents(batch);
                if (!batch.empty()) {
                    if (stoppedWithin(kGatherMs)) return false;
                    readEvents(batch);
                }
            }
            if (fds[2].revents) {
                uint64_t expirations = 0;
                if (::read(timerFd, &expirations, sizeof(expirations)) > 0) {
                    tick = true;
                    dropUnclaimedMoves();
                }
            }
            if (fds[3].revents) {
                uint64_t expirations = 0;
                if (::read(soonFd, &expirations, sizeof(expirations)) > 0) tick = true;
            }
        }
        return true;
    }

    void tickIn(int ms) override {
        // An all-zero value would disarm the timer: the earliest is a nanosecond.
        const long wait = ms > 0 ? ms * 1000000L : 1;
        const itimerspec once{{0, 0}, {wait / 1000000000L, wait % 1000000000L}};
        if (::timerfd_settime(soonFd, 0, &once, nullptr) != 0)
            DlogFunc(DLOG_ERROR, "Cannot set the settle tick of %s: %s", rootPath.c_str(), strerror(errno));
    }

    bool addWatch(const std::string& dirPath) override { return !byPath.count(dirPath) && watch(dirPath) >= 0; }

    void removeWatch(const std::string& dirPath) override { forgetTree(dirPath); }

    void stop() override {
        const uint64_t one = 1;
        if (::write(stopFd, &one, sizeof(one)) < 0 && errno != EAGAIN)
            DlogFunc(DLOG_ERROR, "Cannot stop the change stream of %s: %s", rootPath.c_str(), strerror(errno));
    }

private:
    int watch(const std::string& dir) {
        const int wd = ::inotify_add_watch(inotifyFd, dir.c_str(), kDirMask);
        if (wd < 0) {
            const int err = errno;
            if (err == ENOSPC) {
                if (!limitReported) {
                    limitReported = true;
                    DlogFunc(DLOG_ERROR,
                             "Cannot watch %s: the inotify watch limit is reached (raise fs.inotify.max_user_watches); "
                             "changes below it are seen only by scans",
                             dir.c_str());
                    LogSyncLinuxMaxUserWatchesExceeded("Folder " + rootPath + ": cannot watch " + dir, "");
                }
            } else if (err != ENOENT && err != ENOTDIR) {
                DlogFunc(DLOG_WARNING, "Cannot watch %s: %s", dir.c_str(), strerror(err));
            }
            return -1;
        }
        setPath(wd, dir);
        return wd;
    }

    // A directory that arrived may hold directories already, made before
    // its watch was (a tree a download or a user made at once): no event
    // names them, and nothing below them would be seen unless watched now.
    void watchNew(const std::string& dir) {
        if (watch(dir) >= 0 && !limitReported) watchTree(dir);
    }

    void setPath(int wd, const std::string& dir) {
        auto known = byWd.find(wd);
        if (known != byWd.end()) byPath.erase(known->second);
        byWd[wd] = dir;
        byPath[dir] = wd;
    }

    // Every directory below dir, without following links.
    void watchTree(const std::string& dir) {
        DIR* listing = ::opendir(dir.c_str());
        if (!listing) return;
        std::vector<std::string> children;
        while (dirent* entry = ::readdir(listing)) {
            if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
            const std::string child = dir + "/" + entry->d_name;
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (isDir) children.push_back(child);
        }
        ::closedir(listing);
        for (const std::string& child : children)
            if (watch(child) >= 0 && !limitReported) watchTree(child);
    }

    // A directory moved to newPath keeps its watch (inotify watches the
    // inode): only the paths of it and of what lies below it change.
    void repath(const std::string& oldPath, const std::string& newPath) {
        std::vector<std::pair<int, std::string>> moved;
        for (int wd : treeOf(oldPath)) moved.emplace_back(wd, newPath + byWd[wd].substr(oldPath.size()));
        for (const auto& [wd, path] : moved) setPath(wd, path);
    }

    // The watches of dir and of every directory below it.
    std::vector<int> treeOf(const std::string& dir) {
        std::vector<int> out;
        auto self = byPath.find(dir);
        if (self != byPath.end()) out.push_back(self->second);
        // '0' follows '/': the range holds exactly the paths below dir.
        for (auto it = byPath.lower_bound(dir + "/"); it != byPath.lower_bound(dir + "0"); ++it)
            out.push_back(it->second);
        return out;
    }

    void forgetTree(const std::string& dir) {
        for (int wd : treeOf(dir)) {
            ::inotify_rm_watch(inotifyFd, wd);
            byPath.erase(byWd[wd]);
            byWd.erase(wd);
        }
    }

    // Directories that left the tree: their watches would report paths
    // that are no longer the folder's.
    void dropUnclaimedMoves() {
        for (const auto& [cookie, dir] : movedAway) forgetTree(dir);
        movedAway.clear();
    }

    // Waits ms milliseconds unless stop comes first; true when it did.
    bool stoppedWithin(int ms) {
        pollfd stop{stopFd, POLLIN, 0};
        int ready;
        while ((ready = ::poll(&stop, 1, ms)) < 0 && errno == EINTR) {
        }
        return ready > 0;
    }

    void readEvents(std::vector<Event>& batch) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(inotifyFd, buffer, sizeof(buffer));
            if (length <= 0) {
                if (length < 0 && errno != EAGAIN && errno != EINTR)
                    DlogFunc(DLOG_ERROR, "read of the change stream of %s failed: %s", rootPath.c_str(),
                             strerror(errno));
                return;
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                translate(*event, batch);
            }
        }
    }

    void translate(const inotify_event& event, std::vector<Event>& batch) {
        if (event.mask & IN_Q_OVERFLOW) {
            batch.push_back({rootPath, MUST_SCAN_SUBDIRS | KERNEL_DROPPED, 0});
            return;
        }
        auto dir = byWd.find(event.wd);
        if (dir == byWd.end()) return;
        if (event.mask & IN_IGNORED) {
            byPath.erase(dir->second);
            byWd.erase(dir);
            return;
        }
        if (event.wd == rootWd && (event.mask & kSelfMask)) {
            if (!rootGone) batch.push_back({rootPath, ROOT_CHANGED | ROOT_GONE, 0});
            rootGone = true;
            // The watched tree is no longer the folder: whatever happens in
            // it now must not read as changes of the folder's paths.
            forgetTree(rootPath);
            movedAway.clear();
            return;
        }
        if (event.len == 0 || event.name[0] == '\0') return;
        const std::string path = dir->second + "/" + event.name;
        Event out{path, (event.mask & IN_ISDIR) ? uint32_t(ITEM_IS_DIR) : 0u, 0};
        if (event.mask & IN_MOVED_FROM) {
            out.flags |= ITEM_MOVED_FROM;
            out.cookie = event.cookie;
            if (event.mask & IN_ISDIR) movedAway[event.cookie] = path;
        } else if (event.mask & IN_MOVED_TO) {
            out.flags |= ITEM_MOVED_TO;
            out.cookie = event.cookie;
            if (event.mask & IN_ISDIR) {
                auto from = movedAway.find(event.cookie);
                if (from != movedAway.end()) {
                    repath(from->second, path);
                    movedAway.erase(from);
                } else {
                    watchNew(path);
                }
            }
        } else {
            if (event.mask & IN_CLOSE_WRITE) out.flags |= ITEM_WRITE_CLOSED;
            if (event.mask & IN_DELETE) out.flags |= ITEM_REMOVED;
            if ((event.mask & IN_CREATE) && (event.mask & IN_ISDIR)) watchNew(path);
            // A write comes as many modifications in a row: one will do.
            if ((event.mask & IN_MODIFY) && !batch.empty() && batch.back().path == path &&
                !(batch.back().flags & (ITEM_MOVED_FROM | ITEM_MOVED_TO)))
                return;
        }
        batch.push_back(std::move(out));
    }

    std::string rootPath;
    int inotifyFd = -1;
    int timerFd = -1;
    int soonFd = -1;
    int stopFd = -1;
    int rootWd = -1;
    bool rootGone = false;
    bool limitReported = false;
    std::map<int, std::string> byWd;
    std::map<std::string, int> byPath;
    // Directories moved away whose arrival was not seen yet, by cookie.
    std::map<uint32_t, std::string> movedAway;
};

}  // namespace

std::unique_ptr<FileChangeStream> FileChangeStream::create(const std::string& rootPath) {
    return std::make_unique<InotifyStream>(rootPath);
}
