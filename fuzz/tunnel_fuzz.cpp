// Feeds arbitrary frame sequences, as the portal may send them on the
// management link, into the remote-access tunnel: opens, request data,
// closes and unknown types for any sequence, in any order. Without a
// configuration every stream is refused, so no local connection is made.
#include "common/AAPITypes.h"
#include "common/uskb.h"
#include "libaapi/AAPIConnectionCallback.h"
#include "libaapi/AsyncPDUXmitter.h"
#include "libagent/MsgQueue.h"
#include "libcloudBackup/portal/KOLPHttpHandler.h"
#include "libcloudBackup/portal/MgmtPDURcvr.h"

#include <cstdint>
#include <cstring>

namespace {

class DrainedXmitter : public AsyncPDUXmitter {
public:
    DrainedXmitter() : mQueue(-1) {}
    int write(uskb* frame, int& wouldBlock) override {
        wouldBlock = 0;
        delete frame;
        return 1;
    }
    int poll(int& wouldBlock) override {
        wouldBlock = 0;
        return 1;
    }
    int getFD() override { return mQueue.getWriteFD(); }

private:
    MsgQueue mQueue;
};

class Owner : public AAPIConnectionCallback {
public:
    void terminated(AAPIConnHandler*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MgmtPDURcvr receiver;
    DrainedXmitter xmitter;
    Owner owner;
    KOLPHttpHandler handler(nullptr, &receiver, &xmitter, 1);
    handler.setCallback(&owner, nullptr);
    // Each frame: type, sequence and payload length as one byte each, then the payload.
    // The tunnel stops reading after a frame that ends the link: the queue is never filled.
    size_t at = 0;
    int queued = 0;
    while (at + 3 <= size && queued < MgmtPDURcvr::kQueueLimit) {
        const int type = data[at] % 16;
        const int seq = data[at + 1] % 8;
        const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
        uskb* frame = KOLPHttpHandler::makeFrame(type, seq, reinterpret_cast<const char*>(data + at + 3),
                                                 static_cast<int>(length));
        receiver.handleMsg(frame);
        at += 3 + length;
        ++queued;
    }
    handler.doRead();
    return 0;
}
