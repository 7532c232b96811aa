#pragma once
// One reader of a streamed cloud file, handed out by the stream registry:
// reads at any offset go to the shared streaming task through this
// reader's own context (position, read-ahead, cache-file reader), and
// closing it tells the registry, which deletes the task after its last
// reader. A read asking for more than one chunk is served chunk by chunk.
//
// Ownership: the caller owns the stream; the handle and registry are
// borrowed (the handle lives while this reader is counted on it).
// Threads: one thread at a time, as any stream; close it only when no read
// of it is running.
#include "common/InputStream.h"

#include <atomic>
#include <memory>
#include <string>

class CloudStreamContext;
class CloudStreamRegistry;
class StreamHandle;

class ConcurrentCloudFileInputStream : public InputStream {
public:
    ConcurrentCloudFileInputStream(StreamHandle* handle, CloudStreamRegistry* registry);
    ~ConcurrentCloudFileInputStream() override;
    ConcurrentCloudFileInputStream(const ConcurrentCloudFileInputStream&) = delete;
    ConcurrentCloudFileInputStream& operator=(const ConcurrentCloudFileInputStream&) = delete;

    // From offset 0.
    int read(char* buffer, int size) override;
    void close() override;
    // Readers stop on a short read instead.
    bool eof() override { return false; }
    // Up to size bytes at offset: the bytes read (fewer only at the end of
    // the file), or -1 when the stream failed or is closed.
    int read(char* buffer, long long offset, int size);
    // The whole file; stops early at a failure.
    std::string read();

    bool isValid() const;
    CloudStreamContext* getContext() { return mContext.get(); }
    StreamHandle* getHandle() { return mHandle; }

private:
    StreamHandle* mHandle;
    std::atomic<bool> mClosed{false};
    CloudStreamRegistry* mRegistry;
    std::unique_ptr<CloudStreamContext> mContext;
};
