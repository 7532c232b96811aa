#include "fileSync/HeardInputStream.h"

namespace {
// Counts a read as done even when it throws, so a waiting mark never outlives it.
class ReadUnderWay {
public:
    explicit ReadUnderWay(std::atomic<uint64_t>& reads) : mReads(reads) { mReads.fetch_add(1); }
    ~ReadUnderWay() { mReads.fetch_add(1); }
    ReadUnderWay(const ReadUnderWay&) = delete;
    ReadUnderWay& operator=(const ReadUnderWay&) = delete;

private:
    std::atomic<uint64_t>& mReads;
};
}  // namespace

int HeardInputStream::read(char* buffer, int length) {
    ReadUnderWay reading(mReads);
    return mIn->read(buffer, length);
}

void HeardInputStream::close() { mIn->close(); }

bool HeardInputStream::eof() { return mIn->eof(); }

bool HeardInputStream::silentSince(uint64_t mark) const {
    const uint64_t now = mReads.load();
    return (now & 1) != 0 && now - mark <= 1;
}
