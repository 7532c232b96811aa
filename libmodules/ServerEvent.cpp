/*
 * Keeps one process-wide sink behind a mutex and hands raised events to it.
 */
#include "libmodules/ServerEvent.h"

#include <mutex>

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

ServerEvent::Sink& sink() {
    static ServerEvent::Sink installed;
    return installed;
}

}  // namespace

void ServerEvent::operator()(DataSet data) {
    ServerEvent::Sink deliver;
    {
        std::lock_guard<std::mutex> guard(sinkMutex());
        deliver = sink();
    }
    // Called on a copy after the mutex is released, so a sink may itself call setSink without
    // deadlock.
    if (deliver) deliver(mName, data);
}

void ServerEvent::setSink(Sink installed) {
    std::lock_guard<std::mutex> guard(sinkMutex());
    sink() = std::move(installed);
}
