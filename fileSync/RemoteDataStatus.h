#pragma once
// Whether one remotely fetched piece of data (a streamed chunk, a map file)
// has arrived. Fetching threads call setDataRequested, then setDataAvailable
// or cancelIfNotAvailable; readers wait in waitForData. Any thread.
#include <condition_variable>
#include <mutex>

enum DataAvailability { DataAvailable = 0, DataRequested = 1, DataNotRequested = 2, DataCancelled = 3 };

class RemoteDataStatus {
public:
    explicit RemoteDataStatus(DataAvailability initial = DataNotRequested);

    // True when this call moved the state from DataNotRequested to DataRequested.
    bool setDataRequested();
    void setDataAvailable();
    // Cancels unless the data is already there.
    void cancelIfNotAvailable();
    // True when the data arrived, false when cancelled or never requested.
    bool waitForData();
    DataAvailability getDataAvailability();

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    DataAvailability mState;
};
