/*
 * Fixed answers for the network queries: getBestRoute returns 0 without touching route, and masks
 * are empty.
 */
#include "libagent/DummyIPHelper.h"

#include "libagent/ServiceDispatcher.h"
#include "libagent/platformGetMacAddress.h"

DummyIPHelper::DummyIPHelper(ServiceDispatcher* dispatcher) : mDispatcher(dispatcher) {}

void DummyIPHelper::registerNetStatListener(NetStatusListener* listener) {
    mDispatcher->execLater(new DummyNotifier(listener));
}

int DummyIPHelper::getBestRoute(const sockaddr_storage&, RouteType&) { return 0; }

std::string DummyIPHelper::getIfcMask(const std::string&) { return ""; }

std::string DummyIPHelper::getLowestMac() { return platformGetMacAddress(); }

void DummyNotifier::operator()() {
    NetStatus status;
    status.up = true;
    if (!mAlive.expired()) mListener->networkStatusChange(status);
    // Nobody else owns the notifier, so it is deleted even when the listener is gone.
    delete this;
}
