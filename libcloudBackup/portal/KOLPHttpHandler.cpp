/*
 * Carries frames between one portal connection's queues and the per-sequence clients that talk to
 * the local web server. doRead takes frames until the receiver runs dry or mReading is off and
 * gives each to dispatchRxPDU; answers join mWaiting, which doWrite empties in order. Back
 * pressure ties the two directions together: a full transmitter stops both frame reading and the
 * clients' answers, while a client that cannot take more request bytes stops reading only.
 * resumeReading starts reading again through the main loop, and queue failures end in terminated.
 */
#include "libcloudBackup/portal/KOLPHttpHandler.h"

#include "common/AAPITypes.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/uskb.h"
#include "db/DBInterface.h"
#include "db/DataSet.h"
#include "db/SchemaEnum.h"
#include "libaapi/AAPIConnectionCallback.h"
#include "libaapi/AsyncPDURcvr.h"
#include "libaapi/AsyncPDUXmitter.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/HttpClientHandler.h"
#include "libcloudBackup/portal/RemoteAccessPolicy.h"

#include <cstring>

namespace {

// The bytes are read as unsigned so that values above 0x7F are not sign-extended: 01 2C gives 300.
// The caller checks the frame length first.
unsigned headerField(const uskb* frame, int offset) {
    auto* bytes = reinterpret_cast<const unsigned char*>(frame->data()) + offset;
    return (unsigned(bytes[0]) << 8) | bytes[1];
}

// Keeps only the low 16 bits, high byte first, so values must lie in 0 to 65535; 300 is written as
// 01 2C.
void putField(char* at, unsigned value) {
    at[0] = static_cast<char>((value >> 8) & 0xFF);
    at[1] = static_cast<char>(value & 0xFF);
}

}  // namespace

// Wakes the tunnel when its receiver has frames or its transmitter room.
class KOLPHttpHandler::QueueHandler : public EventHandler {
public:
    QueueHandler(KOLPHttpHandler& owner, bool receiver, int fd)
        : EventHandler(EVENT_SEMANTICS_DEFAULT, receiver ? "KOLPHttp receive queue" : "KOLPHttp send queue"),
          mOwner(owner),
          mReceiver(receiver) {
        setSocket(fd);
    }
    void handleEvents() override {
        if (mReceiver)
            mOwner.doRead();
        else
            mOwner.doWrite();
    }

private:
    KOLPHttpHandler& mOwner;
    bool mReceiver;
};

KOLPHttpHandler::KOLPHttpHandler(DBInterface* db, AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter, int port)
    : mDB(db),
      mRcvr(rcvr),
      mXmitter(xmitter),
      mReading(true),
      mCallback(nullptr),
      mConnection(nullptr),
      mTransmitterFull(false),
      mFailed(false),
      mPort(port),
      mResume(*this) {
    // Both descriptors are checked before anything is registered, so a throw here leaves no
    // handler behind in the dispatcher.
    const int rcvFd = rcvr->getFD();
    if (rcvFd < 0) {
        DlogFunc(DLOG_ERROR, "Failed to get receiver FD\n");
        throw Exception("Failed to get receiver FD");
    }
    const int sendFd = xmitter->getFD();
    if (sendFd < 0) {
        DlogFunc(DLOG_ERROR, "Failed to get transmitter FD\n");
        throw Exception("Failed to get transmitter FD");
    }
    mRcvHandler = std::make_unique<QueueHandler>(*this, true, rcvFd);
    mSendHandler = std::make_unique<QueueHandler>(*this, false, sendFd);
    mRcvHandler->setSelectType(1);
    // Nothing waits to be sent yet, so the send side starts switched off; doWrite turns it on when
    // the transmitter refuses a frame.
    mSendHandler->setSelectType(0);
    ServiceDispatcher::instance()->registerSocketHandler(mRcvHandler.get());
    ServiceDispatcher::instance()->registerSocketHandler(mSendHandler.get());
}

KOLPHttpHandler::~KOLPHttpHandler() {
    // A deferred resume refers to this object and would run doRead on it after its end.
    ServiceDispatcher::instance()->cancelDeferred(&mResume);
    // Clients hold a pointer to this handler, so they go while its queues and members still exist.
    mClients.clear();
    // The dispatcher was given raw pointers, so both handlers are taken out before their owners
    // delete them.
    ServiceDispatcher::instance()->unregisterSocketHandler(mRcvHandler.get());
    ServiceDispatcher::instance()->unregisterSocketHandler(mSendHandler.get());
}

void KOLPHttpHandler::setCallback(AAPIConnectionCallback* callback, AAPIConnHandler* connection) {
    mCallback = callback;
    mConnection = connection;
}

void KOLPHttpHandler::terminated() {
    // A closed queue stays readable: reading on would tell the owner again and again.
    setReading(false);
    if (mFailed) return;
    // Set before the callback, so a call that comes back in here returns at once. Without a
    // callback the failure is still latched, and one set later is not told.
    mFailed = true;
    if (mCallback) mCallback->terminated(mConnection);
}

// The length field counts the payload alone: type 11, sequence 5 and "abc" give 00 0B 00 05 00 03,
// with the text at kKolpHdrLen. A null payload is fine when length is 0. The caller owns the
// result.
uskb* KOLPHttpHandler::makeFrame(int type, int seq, const char* payload, int length) {
    uskb* frame = uskb::alloc_uskb(kKolpHdrLen + length, kAAPIHeadroom);
    if (!frame) throw MemoryAllocFailedEx("tunnel frame");
    frame->put(kKolpHdrLen + length);
    char* at = frame->data();
    putField(at, static_cast<unsigned>(type));
    putField(at + 2, static_cast<unsigned>(seq));
    putField(at + 4, static_cast<unsigned>(length));
    if (length > 0) std::memcpy(at + kKolpHdrLen, payload, static_cast<size_t>(length));
    return frame;
}

// The sequence argument is unused because the frame header already carries it. doWrite's result
// can be ignored: unsent frames stay queued, and a failure reaches the owner through terminated.
void KOLPHttpHandler::sendWebdavResponse(int, uskb* frame) {
    mWaiting.emplace_back(frame);
    doWrite();
}

void KOLPHttpHandler::removeWebdavClient(int seq) {
    auto found = mClients.find(seq);
    if (found == mClients.end()) {
        // Not an error: a refused or unreachable stream was already erased when the portal's close
        // frame arrives.
        DlogFunc(DLOG_DEBUG, "removeWebdavClient: Failed to find map entry for sequence %d\n", seq);
        return;
    }
    mClients.erase(found);
}

bool KOLPHttpHandler::isWebdav(const std::string& request) {
    const std::string firstLine = request.substr(0, request.find("\r\n"));
    const size_t pathStart = firstLine.find(' ');
    // The path runs to the end of the line, version included, which does no harm as only its start
    // is compared. "GET /admingui/x HTTP/1.1" gives false; a line without a space gives an empty
    // path and true.
    const std::string path = pathStart == std::string::npos ? "" : firstLine.substr(pathStart + 1);
    for (const char* prefix : {"/admingui", "/filemanager", "/actions"})
        if (path.compare(0, std::strlen(prefix), prefix) == 0) return false;
    return true;
}

void KOLPHttpHandler::resumeReading() {
    if (mFailed) return;
    setReading(true);
    // If reading is stopped again before the deferred call runs, doRead finds mReading false and
    // does nothing.
    ServiceDispatcher::instance()->execLater(&mResume);
}

void KOLPHttpHandler::doRead() {
    // Tested every round because dispatching can switch it off, for instance when a refusal fills
    // the transmitter.
    while (mReading) {
        uskb* frame = nullptr;
        int selectType = 0;
        const int rc = mRcvr->readPDU(frame, selectType);
        // -1 ends the run quietly until the next wake-up; any other value but 1 counts as a broken
        // queue.
        if (rc == -1) return;
        if (rc != 1) {
            DlogFunc(DLOG_ERROR, "Failed to read from queue\n");
            terminated();
            return;
        }
        if (dispatchRxPDU(frame) == -1) return;
    }
}

int KOLPHttpHandler::dispatchRxPDU(uskb* raw) {
    // Owns the frame from here, so each return frees it unless it was released to a client.
    std::unique_ptr<uskb> frame(raw);
    ZV_ASSERT(frame && frame->length() >= kKolpHdrLen);
    if (!frame || frame->length() < kKolpHdrLen) return 0;
    const int type = static_cast<int>(headerField(frame.get(), 0));
    const int seq = static_cast<int>(headerField(frame.get(), 2));
    switch (type) {
    // Opening makes no connection yet; the first request data frame does that, after the policy
    // check.
    case kOpen:
        // A second open of a live sequence replaces the old stream.
        mClients.erase(seq);
        mClients[seq] = std::make_unique<HttpClientHandler>(this, seq);
        return 0;
    case kClose:
        removeWebdavClient(seq);
        return 0;
    case kRequestData: {
        auto found = mClients.find(seq);
        // Data still under way for a stream that was closed or refused is dropped without stopping
        // the tunnel.
        if (found == mClients.end()) return 0;
        HttpClientHandler* client = found->second.get();
        if (!client->isConnected()) {
            if (!remoteAccessAllowed()) {
                refuse(seq);
                return 0;
            }
            if (!client->connectToServer(mPort)) {
                DlogFunc(DLOG_ERROR, "Tunnel sequence %d: cannot reach the local web server on port %d\n", seq, mPort);
                // The empty answer frame ends this stream for the portal; 0 lets the other streams
                // go on.
                mClients.erase(found);
                sendWebdavResponse(seq, makeFrame(kAnswerData, seq, nullptr, 0));
                return 0;
            }
        }
        // The frame belongs to the client whatever the result, so it is not offered again. On -1
        // every stream pauses, since all share one receive queue, until resumeReading.
        if (client->sendDataToServer(frame.release()) == -1) {
            setReading(false);
            return -1;
        }
        return 0;
    }
    default:
        DlogFunc(DLOG_ERROR, "Unknown type %d\n", type);
        terminated();
        return -1;
    }
}

bool KOLPHttpHandler::remoteAccessAllowed() { return mDB && RemoteAccessPolicy::isAllowed(*mDB); }

void KOLPHttpHandler::refuse(int seq) {
    mClients.erase(seq);
    // The length is given as 4 because the bytes contain zeros, which strlen would stop at.
    sendWebdavResponse(seq, makeFrame(kAnswerStart, seq, "\x00\xC8\x00\x00", 4));
    sendWebdavResponse(seq, makeFrame(kAnswerData, seq, kRefusal, static_cast<int>(std::strlen(kRefusal))));
    sendWebdavResponse(seq, makeFrame(kAnswerData, seq, nullptr, 0));
}

int KOLPHttpHandler::doWrite() {
    // Switched off first and on again only after a refusal, so an empty mWaiting does not keep
    // waking the loop.
    setWaitingOnTransmitter(0);
    while (!mWaiting.empty()) {
        uskb* frame = mWaiting.front().get();
        if (!frame) {
            DlogFunc(DLOG_ERROR, "Failed to read from skb list\n");
            mWaiting.pop_front();
            terminated();
            return -2;
        }
        int selectType = 0;
        const int rc = mXmitter->write(frame, selectType);
        if (rc == -1) {
            // A select type of 0 would leave the send handler off with frames waiting, so 1 takes
            // its place.
            setWaitingOnTransmitter(selectType ? selectType : 1);
            // Only the change to full pauses the clients; retries that are refused again skip
            // this.
            if (!mTransmitterFull) {
                mTransmitterFull = true;
                setReading(false);
                for (auto& client : mClients) client.second->allowAnswers(false);
            }
            return -1;
        }
        if (rc != 1) {
            DlogFunc(DLOG_ERROR, "Failed to write to queue\n");
            terminated();
            return -2;
        }
        // On success the transmitter owns the frame, so it is released, not deleted. After a
        // refusal it stays in front: with three waiting and the second refused, two remain in
        // order.
        mWaiting.front().release();
        mWaiting.pop_front();
        // The first frame accepted after a full spell reopens both directions. It has already left
        // the queue, so a nested doWrite would not send it twice.
        if (mTransmitterFull) {
            mTransmitterFull = false;
            for (auto& client : mClients) client.second->allowAnswers(true);
            resumeReading();
        }
    }
    return 1;
}

// Both switches are needed: mReading stops a doRead loop already running, the select type stops
// new wake-ups.
void KOLPHttpHandler::setReading(bool on) {
    mReading = on;
    mRcvHandler->setSelectType(on ? 1 : 0);
}

void KOLPHttpHandler::setWaitingOnTransmitter(int selectType) { mSendHandler->setSelectType(selectType); }
