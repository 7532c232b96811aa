#pragma once
// Follows the synced folders' roots found missing, so that the engine's tick
// looks at them as soon as one may be back rather than at its once-a-minute
// look: a person who made the folder again reads the sync going on, not the
// volume unavailable for another minute.
// Threads: main thread only; the watch's events are served by the main loop
// of the dispatcher given, which must outlive this object.
#include <memory>
#include <string>
#include <vector>

class ConnectionSocketHandlers;
class RootReturnWatch;
class ServiceDispatcher;

class MissingRootsWatch {
public:
    explicit MissingRootsWatch(ServiceDispatcher* dispatcher);
    ~MissingRootsWatch();
    MissingRootsWatch(const MissingRootsWatch&) = delete;
    MissingRootsWatch& operator=(const MissingRootsWatch&) = delete;

    // The roots to wait for now, in any order; the same ones as before keep
    // their watches.
    void follow(std::vector<std::string> roots);
    // Whether a root may have come back since the last call.
    bool takeArrival();

private:
    void onEvents();

    std::unique_ptr<RootReturnWatch> watch;
    std::vector<std::string> followed;
    bool arrived = false;
    // Declared last: off the loop before the watch's descriptor closes.
    std::unique_ptr<ConnectionSocketHandlers> handler;
};
