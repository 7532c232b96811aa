#include "libcloudBackup/syncEngine/MissingRootsWatch.h"

#include "libagent/ConnectionSocketHandlers.h"
#include "libcloudBackup/syncEngine/RootReturnWatch.h"

#include <algorithm>
#include <utility>

MissingRootsWatch::MissingRootsWatch(ServiceDispatcher* dispatcher)
    : watch(RootReturnWatch::create()),
      handler(std::make_unique<ConnectionSocketHandlers>(dispatcher, watch->descriptor(), -1, "missing folder roots",
                                                         [this] { onEvents(); })) {
    handler->select(1, 0);
}

MissingRootsWatch::~MissingRootsWatch() = default;

void MissingRootsWatch::follow(std::vector<std::string> roots) {
    std::sort(roots.begin(), roots.end());
    if (roots == followed) return;
    followed = std::move(roots);
    // A root can be back already between the look that found it missing
    // and this watch.
    if (watch->watch(followed)) arrived = true;
}

bool MissingRootsWatch::takeArrival() { return std::exchange(arrived, false); }

void MissingRootsWatch::onEvents() {
    if (!watch->takeEvents()) return;
    // The nearest folder above a root may be another one now.
    watch->watch(followed);
    arrived = true;
}
