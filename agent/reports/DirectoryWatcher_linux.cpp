/*
 * Turns inotify events on a root folder and its direct subfolders into a changed or timed-out
 * answer. startWatchDir must succeed before waitForChanges can wait; a wait polls the descriptor
 * and then drains the queue, adding watches for new subfolders and dropping those the kernel has
 * ended. Once the root's own watch is gone, contWatchDir turns false and the caller has to start
 * again. The descriptor and both maps describe one inotify instance, so stopWatchDir resets them
 * together.
 */
#include "agent/reports/DirectoryWatcher.h"

#include "common/Dlog.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace {

// The last two are flags for inotify_add_watch, not events: with them it refuses a path that is
// not a folder or is a symbolic link.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// inotify on the folder and its direct subfolders (the per-file folders),
// which are added as they appear.
class DirectoryWatcherLinux : public DirectoryWatcher {
public:
    DirectoryWatcherLinux(const std::string& path, bool option) : DirectoryWatcher(path, option) {}
    ~DirectoryWatcherLinux() override { stopWatchDir(); }

    bool startWatchDir() override {
        stopWatchDir();
        mFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (mFd < 0) {
            DlogFunc(DLOG_ERROR, "DirectoryWatcher: inotify_init1 failed: %s\n", strerror(errno));
            return false;
        }
        if (!addWatch(mPath)) {
            stopWatchDir();
            return false;
        }
        // Listed after the root is watched, so a subfolder made in between still raises an event;
        // adding a folder twice just yields the same watch descriptor.
        addSubfolders();
        return true;
    }

    int waitForChanges(int timeoutMs) override {
        if (mFd < 0) return 2;
        pollfd p{mFd, POLLIN, 0};
        int ready = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
        // 3 is a wait cut short by a signal, 2 a failed poll or no descriptor; neither is a
        // timeout.
        if (ready < 0) return errno == EINTR ? 3 : 2;
        if (ready == 0) return TIMED_OUT;
        return drain() ? CHANGED : TIMED_OUT;
    }

    bool contWatchDir() override { return mFd >= 0 && mWatches.count(mPath) > 0; }

    bool stopWatchDir() override {
        if (mFd < 0) return false;
        close(mFd);
        mFd = -1;
        mWatches.clear();
        mFolders.clear();
        return true;
    }

private:
    bool addWatch(const std::string& folder) {
        int wd = inotify_add_watch(mFd, folder.c_str(), kEvents);
        if (wd < 0) return false;
        mWatches[folder] = wd;
        mFolders[wd] = folder;
        return true;
    }

    void addSubfolders() {
        DIR* dir = opendir(mPath.c_str());
        if (!dir) return;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == ".." || entry->d_type != DT_DIR) continue;
            addWatch(mPath + "/" + name);
        }
        closedir(dir);
    }

    // Reads every queued event; true when one of them is a change.
    bool drain() {
        bool changed = false;
        alignas(inotify_event) char buffer[16384];
        while (true) {
            // The descriptor is non-blocking, so read fails once the queue is empty and ends the
            // loop; a blocking one would hang here.
            ssize_t n = read(mFd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                // The name after the header is padded to len bytes, so the next event starts at
                // header size plus len.
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & IN_IGNORED) {
                    forget(event->wd);
                    continue;
                }
                changed = true;
                auto folder = mFolders.find(event->wd);
                if (folder != mFolders.end() && folder->second == mPath && event->len > 0 &&
                    (event->mask & (IN_CREATE | IN_MOVED_TO)) && (event->mask & IN_ISDIR))
                    addWatch(mPath + "/" + event->name);
            }
        }
        return changed;
    }

    void forget(int wd) {
        auto folder = mFolders.find(wd);
        if (folder == mFolders.end()) return;
        mWatches.erase(folder->second);
        mFolders.erase(folder);
    }

    int mFd = -1;
    std::map<std::string, int> mWatches;
    std::map<int, std::string> mFolders;
};

}  // namespace

DirectoryWatcher* DirectoryWatcher::createDirectoryWatcher(const std::string& path, bool option) {
    return new DirectoryWatcherLinux(path, option);
}
