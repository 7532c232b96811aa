/*
 * Runs the main loop and takes in work for it. A pass calls the loop function, builds the
 * descriptor sets from mSocketQueue, waits in select() unless the tick is already due, and runs
 * the posted commands. Those form an intrusive list under mLock; execDeferred() moves it to
 * mBatchRest, where cancelDeferred() can still find a command that has not started. Other threads
 * end the wait through mBGHandler. The current-activity fields are set around the callbacks so
 * that whereWeAreAt() can report them.
 */
#include "libagent/ServiceDispatcher.h"

#include "common/Uptime.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/TypeName.h"

#include <fcntl.h>
#include <sys/select.h>

#include <cerrno>
#include <cstring>

namespace {
// Stands in for a missing loop function, so the loop can call the pointer without a null check.
void nopfunc() {}

// Signal-safe text building into the fixed where buffer.
void appendText(char* buf, size_t& pos, size_t size, const char* text) {
    while (*text && pos + 1 < size) buf[pos++] = *text++;
    // Copying stops at size - 1, so the terminator fits even when the text is cut short.
    buf[pos] = '\0';
}

void appendNumber(char* buf, size_t& pos, size_t size, long long value) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    // Negated as unsigned, since the most negative value has no positive counterpart in long long.
    // For -305, v is 305, digits becomes "503-" and the reversal yields "-305".
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    // The body runs at least once, so zero gives "0" and not an empty text.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) digits[n++] = '-';
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    appendText(buf, pos, size, text);
}

// Zero and negative descriptors count as nothing to watch. The upper bound is tested here on each
// pass because a handler's descriptor may change after registration.
bool watchable(int fd) { return fd > 0 && fd < SocketHandlerQueue::kMaxFd; }

// The next whole uptime second after now: ticks fall on whole seconds so an
// interval counted from a whole second is never cut short.
timeval nextTick(const timeval& now) { return timeval{now.tv_sec + 1, 0}; }
}  // namespace

ServiceDispatcher::BGHandler::BGHandler() : EventHandler(EVENT_SEMANTICS_DEFAULT, nullptr), mEvent(false) {
    setSocket(mEvent.getFD());
    setSelectType(1);
}

void ServiceDispatcher::BGHandler::handleEvents() { mEvent.wait(); }

void ServiceDispatcher::BGHandler::wakeMainThread() { mEvent.signal(); }

ServiceDispatcher::ServiceDispatcher() : mAuxLoopFunction(nopfunc), mIdleQueue(this) { mWhere[0] = '\0'; }

ServiceDispatcher* ServiceDispatcher::instance() {
    // Never deleted, so a request destroyed or a wake() arriving during process exit still finds
    // it.
    static ServiceDispatcher* dispatcher = new ServiceDispatcher;
    return dispatcher;
}

void ServiceDispatcher::Run() {
    // Stored before the flag, because onMainThread() relies on mMainThread as soon as
    // mHasMainThread is true.
    mMainThread = getCurrentThread();
    mHasMainThread = true;
    registerSocketHandler(&mBGHandler);
    mainLoop();
    unregisterSocketHandler(&mBGHandler);
}

bool ServiceDispatcher::onMainThread() const {
    return mHasMainThread && pthread_equal(mMainThread.load(), getCurrentThread());
}

// Restarts the duration whereWeAreAt() reports, so the seconds belong to the current callback and
// not to the whole pass.
void ServiceDispatcher::startActivity() { mActivityStart = rs_uptime_ms(); }

void ServiceDispatcher::mainLoop() {
    setMainThread();
    // The first tick counts from the loop's start: what the first pass runs
    // (a clock moved, a long command) must not push it back.
    timeval deadline{};
    rs_update_uptime(&deadline);
    deadline = nextTick(deadline);
    bool armTick = false;
    while (mRun) {
        mInLoopFunction = true;
        startActivity();
        guardedCall("loop function", "", [this] { mAuxLoopFunction.load()(); });
        mInLoopFunction = false;
        // What the loop function posted (a child's end reported to its
        // starter) runs now, not after the select's wait for the next tick.
        execDeferred();

        fd_set readSet, writeSet, exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        cleanupHandlers();
        int highest = -1;
        for (RegisterQueueIterator it(&mSocketQueue); it.isValid(); it.advance()) {
            auto* handler = static_cast<EventHandler*>(it.getItem());
            if (!handler) continue;
            // Descriptor and select type are asked for anew on each pass, so a handler that
            // changes them is watched accordingly from the next pass on.
            int fd = handler->getSocket();
            if (!watchable(fd)) continue;
            int type = handler->getSelectType();
            if (type & 1) FD_SET(fd, &readSet);
            if (type & 2) FD_SET(fd, &writeSet);
            if (fd > highest) highest = fd;
        }

        timeval now{};
        rs_update_uptime(&now);
        // Counted from now and not from the old deadline, so missed ticks are not made up: if the
        // tick due at 11 s keeps the loop until 13.4 s, the next one is due at 14 s.
        if (armTick) {
            deadline = nextTick(now);
            armTick = false;
        }
        timeval remaining{};
        rs_timeval_sub(deadline, now, remaining);
        // Already due, so the tick runs without a select. Sockets wait one pass, in which the new
        // deadline lies ahead again.
        if (remaining.tv_sec < 0 || (remaining.tv_sec == 0 && remaining.tv_usec == 0)) {
            runTick();
            armTick = true;
        } else {
            int rc = select(highest + 1, &readSet, &writeSet, &exceptSet, &remaining);
            // Only a timeout runs the tick here. When sockets are ready the deadline stays as it
            // was, and once it has passed the branch above runs the tick, so busy sockets cannot
            // hold it off for good.
            if (rc == 0) {
                runTick();
                armTick = true;
            } else if (rc < 0) {
                // After an error the sets say nothing about readiness, so no socket handler runs.
                // EINTR is just a signal arriving and is not logged.
                if (errno == EBADF)
                    DlogFunc(DLOG_DEBUG, "select() with a bad file descriptot - find it and shoot it!\n");
                else if (errno != EINTR)
                    DlogFunc(DLOG_DEBUG, "select() return error %d\n", errno);
            } else {
                for (RegisterQueueIterator it(&mSocketQueue); it.isValid(); it.advance()) {
                    auto* handler = static_cast<EventHandler*>(it.getItem());
                    if (!handler) continue;
                    // Read again, since a callback earlier in this pass may have changed the
                    // descriptor.
                    int fd = handler->getSocket();
                    if (!watchable(fd) || !(FD_ISSET(fd, &readSet) || FD_ISSET(fd, &writeSet))) continue;
                    char name[128];
                    typeName(typeid(*handler), name, sizeof name);
                    setAtSockHandler(handler);
                    guardedCall("socket handler", name, [handler] { handler->handleEvents(); });
                    clearAtSockHandler();
                }
            }
        }
        execDeferred();
    }
}

int ServiceDispatcher::registerSocketHandler(EventHandler* handler) {
    int rc = mSocketQueue.registerSocketHandler(handler);
    if (rc != 0) return rc;
    ZV_ASSERT(!handler->mRegisterdAt);
    handler->mRegisterdAt = this;
    return 0;
}

bool ServiceDispatcher::unregisterSocketHandler(EventHandler* handler) {
    bool found = mSocketQueue.unregisterSocketHandler(handler);
    if (!found) {
        ZV_ASSERT(!handler->mRegisterdAt);
        handler->mRegisterdAt = nullptr;
    }
    return found;
}

int ServiceDispatcher::registerIdleHandler(IdleServiceHandler* handler) {
    return mIdleQueue.registerHandler(handler);
}

bool ServiceDispatcher::unregisterIdleHandler(IdleServiceHandler* handler) {
    return mIdleQueue.unregisterHandler(handler);
}

void ServiceDispatcher::execLater(GenericCommand* cmd) {
    mLock.lock();
    if (cmd->mQueued) {
        mLock.unlock();
        return;
    }
    ZV_ASSERT(!cmd->mNext);
    cmd->mQueued = true;
    cmd->mNext = nullptr;
    *mDeferredTail = cmd;
    // The tail is the address of the last link, or of mDeferredHead when the list is empty, so
    // appending needs no special case.
    mDeferredTail = &cmd->mNext;
    mLock.unlock();
    // Posts from the main thread need no wake-up, as the loop runs execDeferred() before it waits
    // again. cmd is not touched after the unlock: the main loop may already have run and deleted
    // it.
    if (!onMainThread()) mBGHandler.wakeMainThread();
}

void ServiceDispatcher::wake() {
    const int saved = errno;
    mBGHandler.wakeMainThread();
    errno = saved;
}

void ServiceDispatcher::cancelDeferred(GenericCommand* cmd) {
    mLock.lock();
    if (cmd->mQueued) {
        bool found = false;
        for (GenericCommand** link = &mDeferredHead; *link; link = &(*link)->mNext) {
            if (*link != cmd) continue;
            bool wasTail = mDeferredTail == &cmd->mNext;
            *link = cmd->mNext;
            if (wasTail) {
                // The tail pointed into the withdrawn command, which its owner may now free. With
                // A and B queued and B withdrawn, the walk moves it from B's mNext to A's.
                mDeferredTail = &mDeferredHead;
                while (*mDeferredTail) mDeferredTail = &(*mDeferredTail)->mNext;
            }
            found = true;
            break;
        }
        // The command may instead be in the batch being run. execDeferred() reads mBatchRest
        // afresh after each callback, so unlinking it here is enough.
        for (GenericCommand** link = &mBatchRest; !found && *link; link = &(*link)->mNext) {
            if (*link != cmd) continue;
            *link = cmd->mNext;
            found = true;
        }
        if (found) {
            cmd->mNext = nullptr;
            cmd->mQueued = false;
        }
    }
    mLock.unlock();
}

void ServiceDispatcher::execDeferred() {
    int run_count = 0;
    mLock.lock();
    while (mDeferredHead) {
        // Commands that keep posting more (a steady stream from another
        // thread, or one that re-posts itself) must not starve the sockets:
        // after ten cycles the rest waits for the next pass of the loop,
        // which the wake-up makes immediate.
        if (run_count >= 10) {
            mLock.unlock();
            mBGHandler.wakeMainThread();
            return;
        }
        // The whole list is taken as one batch; what gets posted meanwhile collects under
        // mDeferredHead for the next cycle.
        mBatchRest = mDeferredHead;
        mDeferredHead = nullptr;
        mDeferredTail = &mDeferredHead;
        while (GenericCommand* cmd = mBatchRest) {
            mBatchRest = cmd->mNext;
            cmd->mNext = nullptr;
            // Unlinked and cleared before the call, so the command may post itself again or delete
            // itself while it runs.
            cmd->mQueued = false;
            mLock.unlock();
            mCurrentDeferred = cmd;
            startActivity();
            char name[128];
            // Taken before the call, because a command such as RequestAsync may be gone by the
            // time guardedCall() logs its exception.
            typeName(typeid(*cmd), name, sizeof name);
            guardedCall("deferred command", name, [cmd] { (*cmd)(); });
            mCurrentDeferred = nullptr;
            mLock.lock();
        }
        // Counts batches, not commands: one that always posts itself again runs ten times per call
        // and then waits for the next.
        ++run_count;
    }
    mLock.unlock();
}

void ServiceDispatcher::runIdles() { mIdleQueue.runIdles(); }

void ServiceDispatcher::runTick() {
    // The cached second is from before the wait; the tick must see its own.
    rs_init_uptime();
    runIdles();
}

void ServiceDispatcher::cleanupHandlers() {
    mSocketQueue.cleanUpQueue();
    mIdleQueue.cleanUpQueue();
}

void ServiceDispatcher::setAuxLoopFunction(void (*func)()) { mAuxLoopFunction = func ? func : nopfunc; }

void ServiceDispatcher::setAtIdleHandler(IdleServiceHandler* handler) {
    mCurrentIdleHandler = handler;
    startActivity();
}

void ServiceDispatcher::setAtSockHandler(EventHandler* handler) {
    mCurrentSockHandler = handler;
    startActivity();
}

void ServiceDispatcher::clearAtIdleHandler() { mCurrentIdleHandler = nullptr; }

void ServiceDispatcher::clearAtSockHandler() { mCurrentSockHandler = nullptr; }

void ServiceDispatcher::checkFileDescriptors() {
    for (RegisterQueueIterator it(&mSocketQueue); it.isValid(); it.advance()) {
        auto* handler = static_cast<EventHandler*>(it.getItem());
        if (!handler || handler->getSelectType() == 0) continue;
        char name[128];
        // select() reports EBADF without naming the descriptor. F_GETFD changes nothing and fails
        // for one that is not open, which singles out the handler.
        if (fcntl(handler->getSocket(), F_GETFD) == -1)
            DlogFunc(DLOG_DEBUG, "Bug: Socket %d of handler %s select mask %d is invalid. fcntl sets errno to %d\n",
                     handler->getSocket(), typeName(typeid(*handler), name, sizeof name), handler->getSelectType(), errno);
    }
}

// Builds the text in mWhere without allocating or taking a lock, as a signal handler requires. The
// next call overwrites the returned text.
const char* ServiceDispatcher::whereWeAreAt() {
    const size_t size = sizeof mWhere;
    size_t pos = 0;
    mWhere[0] = '\0';
    appendText(mWhere, pos, size, "Service dispatcher is ");
    // Whole seconds, rounded down: 2999 ms gives 2.
    long long secs = static_cast<long long>((rs_uptime_ms() - mActivityStart.load()) / 1000u);
    // Each pointer is loaded once, so the test and the use below see the same value even if the
    // loop moves on.
    EventHandler* sock = mCurrentSockHandler;
    IdleServiceHandler* idle = mCurrentIdleHandler;
    GenericCommand* cmd = mCurrentDeferred;
    // Stays null for the two texts that carry no duration, the loop function and the idle loop.
    const char* kind = nullptr;
    char name[200];
    if (mInLoopFunction) {
        appendText(mWhere, pos, size, "executing loop function");
    } else if (sock) {
        kind = "at socket Handler ";
        typeName(typeid(*sock), name, sizeof name);
    } else if (idle) {
        kind = "at idle handler ";
        typeName(typeid(*idle), name, sizeof name);
    } else if (cmd) {
        kind = "executing a deferred command ";
        typeName(typeid(*cmd), name, sizeof name);
    } else {
        appendText(mWhere, pos, size, "not doin' anyhting special...");
    }
    if (kind) {
        appendText(mWhere, pos, size, kind);
        appendText(mWhere, pos, size, name);
        appendText(mWhere, pos, size, " for ");
        appendNumber(mWhere, pos, size, secs);
        appendText(mWhere, pos, size, " secs.");
        if (sock && sock->getLabel()[0]) {
            appendText(mWhere, pos, size, " Client IP: ");
            appendText(mWhere, pos, size, sock->getLabel());
        }
    }
    appendText(mWhere, pos, size, "\n");
    return mWhere;
}
