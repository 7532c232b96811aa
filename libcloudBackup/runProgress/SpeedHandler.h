#pragma once
// Samples the byte counters of a connection's streams every six seconds on
// the main loop's idle tick, for the current rates and the rate history of
// each direction. The sampler does not register itself; its subclasses decide
// when it runs. Streams are borrowed and must outlive sampling (stop, or the
// destructor). Sampling runs on the main loop; the readers may run on any
// thread.
#include "db/DataSet.h"
#include "libagent/IdleServiceHandler.h"
#include "libcloudBackup/runProgress/TrafficSamplesList.h"

#include <atomic>
#include <cstdint>

class InputStream;
class OutputStream;

class SpeedHandler : public IdleServiceHandler {
public:
    static constexpr unsigned kIntervalSeconds = 6;

    SpeedHandler();
    // Takes the handler off the main loop.
    ~SpeedHandler() override;

    void IdleHandler() override;
    virtual void start(InputStream* in, OutputStream* out);
    virtual void stop();

    void clearHistorySpeed();
    uint64_t getInAverage() { return mIn.getAverage(); }
    uint64_t getOutAverage() { return mOut.getAverage(); }
    DataSet getInSpeedHistory() { return mIn.getSpeedHistory(); }
    DataSet getOutSpeedHistory() { return mOut.getSpeedHistory(); }

protected:
    void bind(InputStream* in, OutputStream* out);

    TrafficSamplesList mIn;
    TrafficSamplesList mOut;

private:
    long long mLastIn = 0;
    long long mLastOut = 0;
    std::atomic<InputStream*> mInStream{nullptr};
    std::atomic<OutputStream*> mOutStream{nullptr};
};
