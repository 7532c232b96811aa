/*
 * Each wait is one heap object that registers itself with the dispatcher twice, once for its
 * socket and once for the idle tick. Whichever handler runs first settles the outcome, and
 * deleting the object withdraws both registrations, so the other cannot report as well.
 * handleEvents tells success from failure by the socket's pending error.
 */
#include "libagent/NonBlockingConnector.h"

#include "common/Dlog.h"
#include "libagent/ServiceDispatcher.h"

#include <sys/socket.h>

namespace {
const int kSelectRead = 1;
const int kSelectWrite = 2;
}  // namespace

void* NonBlockingConnector::notifyOnConnect(int fd, NBConnectNotifier* notifier,
                                            int timeoutSeconds) {
    return new NonBlockingConnector(fd, kSelectWrite, notifier, timeoutSeconds);
}

void* NonBlockingConnector::notifyOnReceive(int fd, NBConnectNotifier* notifier,
                                            int timeoutSeconds) {
    return new NonBlockingConnector(fd, kSelectRead, notifier, timeoutSeconds);
}

void NonBlockingConnector::cancelNotify(void* handle) {
    // The handle must come from this class's own notify methods, since a cast from void* checks
    // and adjusts nothing.
    delete static_cast<NonBlockingConnector*>(handle);
}

NonBlockingConnector::NonBlockingConnector(int fd, int selectType, NBConnectNotifier* notifier,
                                           int timeoutSeconds)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, "NonBlockingConnector"),
      mDispatcher(ServiceDispatcher::instance()),
      mNotifier(notifier) {
    setSocket(fd);
    setSelectType(selectType);
    // Registration restarts the interval.
    setInterval(static_cast<unsigned>(timeoutSeconds));
    mDispatcher->registerSocketHandler(this);
    mDispatcher->registerIdleHandler(this);
}

NonBlockingConnector::~NonBlockingConnector() {
    mDispatcher->unregisterSocketHandler(this);
    mDispatcher->unregisterIdleHandler(this);
}

void NonBlockingConnector::handleEvents() {
    const int fd = getSocket();
    NBConnectNotifier* notifier = mNotifier;
    int error = 0;
    socklen_t length = sizeof error;
    // Writability alone does not prove a connect worked, as a refused one makes the socket
    // writable too; SO_ERROR holds the outcome, 0 meaning no error.
    const int rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    // The descriptor and notifier were copied above because no member may be read after this. The
    // registrations are gone before notify runs.
    delete this;
    if (rc != 0 || error != 0) {
        DlogFunc(DLOG_DEBUG, "Non-blocking socket %d reported an error (rc=%d err=%d)", fd, rc,
                 error);
        notifier->notify(fd, NB_CONNECT_FAILED, 0, "");
        return;
    }
    DlogFunc(DLOG_DEBUG, "Non-blocking socket %d is connected", fd);
    notifier->notify(fd, NB_CONNECT_OK, 0, "");
}

void NonBlockingConnector::IdleHandler() {
    const int fd = getSocket();
    NBConnectNotifier* notifier = mNotifier;
    DlogFunc(DLOG_DEBUG, "Non-blocking socket %d timed out after %d seconds", fd,
             static_cast<int>(getInterval()));
    delete this;
    notifier->notify(fd, NB_CONNECT_TIMEOUT, 0, "");
}
