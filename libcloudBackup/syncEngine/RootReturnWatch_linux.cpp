// The root watch on inotify: one descriptor, a watch per folder above a
// missing root, and for each the names on the way down to the roots.
#include "libcloudBackup/syncEngine/RootReturnWatch.h"

#include "common/Dlog.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>

namespace {

constexpr uint32_t kArrivalMask = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// Keeps one inotify descriptor and, for each watch on it, the set of child names whose arrival
// matters. watch rebuilds that table from scratch, and takeEvents judges events against it, so an
// event is only meaningful while its watch is still in the table.
class InotifyRootReturnWatch : public RootReturnWatch {
public:
    InotifyRootReturnWatch() : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd < 0) DlogFunc(DLOG_ERROR, "Cannot watch for folder roots coming back: %s", strerror(errno));
    }
    ~InotifyRootReturnWatch() override {
        if (fd >= 0) ::close(fd);
    }

    bool watch(const std::vector<std::string>& roots) override {
        // With no descriptor the table is always empty, since watchAbove returns before adding to
        // it, so nothing is removed from an invalid one.
        for (const auto& entry : awaited) ::inotify_rm_watch(fd, entry.first);
        awaited.clear();
        bool present = false;
        // The |= does not short-circuit: the remaining roots get their watches even after one is
        // found present.
        for (const std::string& root : roots) present |= watchAbove(root);
        return present;
    }

    int descriptor() const override { return fd; }

    bool takeEvents() override {
        bool maybeBack = false;
        // Aligned for the event header, and large enough for 16 events with the longest names.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            const ssize_t length = ::read(fd, buffer, sizeof buffer);
            // Reads until the non-blocking descriptor has nothing left, so that it stops being
            // readable; an interrupted read is tried again.
            if (length <= 0) {
                if (length < 0 && errno == EINTR) continue;
                break;
            }
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events vary in size: len counts the name with its padding and is 0 when there is
                // none.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                maybeBack |= concernsARoot(*event);
            }
        }
        return maybeBack;
    }

private:
    // Watches the nearest existing folder above root; true when root itself
    // is there.
    bool watchAbove(const std::string& root) {
        struct stat st;
        // Comes before the descriptor check, so a root already there is reported even when inotify
        // is unavailable.
        if (::lstat(root.c_str(), &st) == 0) return true;
        if (fd < 0) return false;
        std::string below = root;
        while (below.size() > 1) {
            const size_t slash = below.find_last_of('/');
            if (slash == std::string::npos) return false;
            // For /a/b/c where only /a exists, adding /a/b fails, below becomes /a/b, and the next
            // turn watches /a for the name b.
            const std::string folder = slash == 0 ? "/" : below.substr(0, slash);
            const int wd = ::inotify_add_watch(fd, folder.c_str(), kArrivalMask | kGoneMask | IN_ONLYDIR);
            if (wd >= 0) {
                // inotify returns the same descriptor for a folder already watched, so roots /a/x
                // and /a/y share one entry holding both names.
                awaited[wd].insert(below.substr(slash + 1));
                return false;
            }
            // Only a missing folder, or a part that is not a directory, sends the walk one level
            // up; another error ends it for this root.
            if (errno != ENOENT && errno != ENOTDIR) {
                DlogFunc(DLOG_WARNING, "Cannot watch %s for %s coming back: %s", folder.c_str(), root.c_str(),
                         strerror(errno));
                return false;
            }
            below = folder;
        }
        return false;
    }

    bool concernsARoot(const inotify_event& event) const {
        // An overflow event belongs to no watch and means events were lost, so it must be tested
        // before the lookup and counts as a possible return.
        if (event.mask & IN_Q_OVERFLOW) return true;
        // Events of watches given up already (their IN_IGNORED among them)
        // concern no root.
        const auto found = awaited.find(event.wd);
        if (found == awaited.end()) return false;
        if (event.mask & (kGoneMask | IN_IGNORED)) return true;
        return (event.mask & kArrivalMask) && event.len > 0 && found->second.count(event.name) > 0;
    }

    int fd;
    std::map<int, std::set<std::string>> awaited;
};

}  // namespace

std::unique_ptr<RootReturnWatch> RootReturnWatch::create() { return std::make_unique<InotifyRootReturnWatch>(); }
