#pragma once
// Reads abandoned replies to their end, each on a thread of its own, so the
// caller returns at once and the transfer sequence still completes. The
// destructor waits for the threads: the dispatcher under the receivers must
// outlive the drainer.
#include <condition_variable>
#include <memory>
#include <mutex>

class InputStream;
class KolpReceiver;
class TLVInputStream;

class ReplyDrainer {
public:
    ReplyDrainer() = default;
    ~ReplyDrainer();
    ReplyDrainer(const ReplyDrainer&) = delete;
    ReplyDrainer& operator=(const ReplyDrainer&) = delete;

    // reader: the reply message on the receiver's stream; without it the
    // receiver is freed at once.
    void drain(std::unique_ptr<TLVInputStream> reader, std::unique_ptr<KolpReceiver> receiver);
    // Reads the message until it ends or a read fails: the sequence has no
    // end of its own to read up to.
    static void readToEnd(InputStream& reply);

private:
    std::mutex mMutex;
    std::condition_variable mDone;
    int mRunning = 0;
};
