/*
 * Turns reads of a given size into repeated readChunk calls on the shared task, passing this
 * reader's context along. The stream keeps no running position of its own: the caller gives the
 * offset, or it is 0. mClosed is tested before each chunk, and setting it also removes the reader
 * from the registry, once.
 */
#include "libcloudBackup/syncTransfer/ConcurrentCloudFileInputStream.h"

#include "libcloudBackup/syncTransfer/CloudStreamContext.h"
#include "libcloudBackup/syncTransfer/CloudStreamRegistry.h"
#include "libcloudBackup/syncTransfer/PendingStreamingTask.h"

namespace {

constexpr int kWholeFilePiece = 1024;

}  // namespace

ConcurrentCloudFileInputStream::ConcurrentCloudFileInputStream(StreamHandle* handle, CloudStreamRegistry* registry)
    : mHandle(handle), mRegistry(registry), mContext(std::make_unique<CloudStreamContext>(handle->task.get())) {}

ConcurrentCloudFileInputStream::~ConcurrentCloudFileInputStream() { close(); }

int ConcurrentCloudFileInputStream::read(char* buffer, int size) { return read(buffer, 0LL, size); }

int ConcurrentCloudFileInputStream::read(char* buffer, long long offset, int size) {
    if (size == 0) return 0;
    int done = 0;
    while (!mClosed) {
        const int n = mHandle->task->readChunk(buffer + done, offset + done, size - done, mContext.get());
        // A negative result discards the count so far, while 0 ends the read normally: chunks of
        // 4, 4 and 0 for a size of 10 return 8.
        if (n <= 0) return n < 0 ? n : done;
        done += n;
        if (done >= size) return done;
    }
    return -1;
}

std::string ConcurrentCloudFileInputStream::read() {
    std::string out;
    char piece[kWholeFilePiece];
    for (long long offset = 0;; offset += kWholeFilePiece) {
        const int n = read(piece, offset, kWholeFilePiece);
        if (n > 0) out.append(piece, static_cast<size_t>(n));
        // A 2500-byte file takes reads of 1024, 1024 and 452. A negative result is also below the
        // piece size, so a failure ends the loop with the text gathered so far.
        if (n < kWholeFilePiece) return out;
    }
}

void ConcurrentCloudFileInputStream::close() {
    // The exchange lets one caller through, so the destructor can close again after an explicit
    // close without a second removal.
    if (mClosed.exchange(true)) return;
    mRegistry->remove(this);
}

bool ConcurrentCloudFileInputStream::isValid() const { return mContext->isValid(); }
