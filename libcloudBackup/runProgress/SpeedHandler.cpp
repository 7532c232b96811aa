/*
 * Turns the growing byte counters of two streams into per-tick samples. bind sets the streams and
 * zeroes the baselines, each idle tick queues the growth since the last one for both directions,
 * and after stop the ticks queue zeros.
 */
#include "libcloudBackup/runProgress/SpeedHandler.h"

#include "common/InputStream.h"
#include "common/OutputStream.h"
#include "common/Uptime.h"
#include "libagent/ServiceDispatcher.h"

SpeedHandler::SpeedHandler() { setInterval(kIntervalSeconds); }

SpeedHandler::~SpeedHandler() { ServiceDispatcher::instance()->unregisterIdleHandler(this); }

void SpeedHandler::bind(InputStream* in, OutputStream* out) {
    mLastIn = 0;
    mLastOut = 0;
    mInStream = in;
    mOutStream = out;
}

void SpeedHandler::start(InputStream* in, OutputStream* out) { bind(in, out); }

void SpeedHandler::stop() {
    mInStream = nullptr;
    mOutStream = nullptr;
}

void SpeedHandler::clearHistorySpeed() {
    mLastIn = 0;
    mLastOut = 0;
    mIn.initialize();
    mOut.initialize();
}

void SpeedHandler::IdleHandler() {
    const long long now = static_cast<long long>(rs_calendar_time());
    long long in = 0;
    // The pointer is loaded once, so a stop() between the test and the use cannot turn it into
    // null. After bind, counters of 6000 and then 18000 give samples of 6000 and 12000.
    if (InputStream* stream = mInStream) {
        const long long counter = stream->getCounter();
        in = counter - mLastIn;
        mLastIn = counter;
    } else {
        mLastIn = 0;
    }
    mIn.enqueue({in, now});
    long long out = 0;
    if (OutputStream* stream = mOutStream) {
        const long long counter = stream->getCounter();
        out = counter - mLastOut;
        mLastOut = counter;
    } else {
        mLastOut = 0;
    }
    mOut.enqueue({out, now});
}
