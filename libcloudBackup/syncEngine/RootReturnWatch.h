#pragma once
// Tells, without polling, that a missing folder root may be back: for each
// root it watches the nearest folder above it that exists, for the next
// name on the way down arriving there (made, or moved in) and for that
// folder going away itself. A root back on a mount shows nothing here; the
// engine's slower look finds that one. The platform file supplies the watch
// (RootReturnWatch_linux.cpp: inotify).
// Threads: one thread uses a watch.
#include <memory>
#include <string>
#include <vector>

class RootReturnWatch {
public:
    // A watch that cannot watch (the platform refused) has descriptor -1.
    static std::unique_ptr<RootReturnWatch> create();

    virtual ~RootReturnWatch() = default;
    // Watches for these absolute paths instead of the ones before; true when
    // one of them is there already.
    virtual bool watch(const std::vector<std::string>& roots) = 0;
    // Readable while events wait to be taken; -1 when nothing can be watched.
    virtual int descriptor() const = 0;
    // Takes the waiting events: true when one may be a root's return, or
    // tells that a watched folder went, so that the roots want watching anew.
    virtual bool takeEvents() = 0;
};
