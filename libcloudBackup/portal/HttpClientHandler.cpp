/*
 * Relays one tunnel sequence between the portal and the local web server over a non-blocking
 * socket. Request frames enter through sendDataToServer() and are written by doWrite(); answer
 * bytes are read by doRead(), framed and given to the owner. handleEvents() runs both when the
 * socket is ready. The wish flags and the owner's permission together decide which events the
 * socket waits for.
 */
#include "libcloudBackup/portal/HttpClientHandler.h"

#include "common/AAPITypes.h"
#include "common/Dlog.h"
#include "common/SocketOptions.h"
#include "common/uskb.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/KOLPHttpHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

HttpClientHandler::HttpClientHandler(KOLPHttpHandler* owner, int seq)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, "KOLPHttp client"),
      mOwner(owner),
      mSeq(seq),
      mAnswerStartPending(true),
      mWriteBlocked(false),
      mCloseState(Open),
      mWantRead(false),
      mWantWrite(false),
      mAnswersAllowed(owner->canTakeAnswers()),
      mConnected(false),
      mFd(-1) {}

HttpClientHandler::~HttpClientHandler() {
    if (mConnected) ServiceDispatcher::instance()->unregisterSocketHandler(this);
    if (mFd >= 0) ::close(mFd);
}

bool HttpClientHandler::connectToServer(int port) {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect itself blocks; the socket turns non-blocking only afterwards, before the main
    // loop gets it.
    if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        SetSocketBlockingMode(mFd, false) != 0) {
        ::close(mFd);
        mFd = -1;
        return false;
    }
    setSocket(mFd);
    mWantRead = true;
    updateInterest();
    ServiceDispatcher::instance()->registerSocketHandler(this);
    mConnected = true;
    return true;
}

int HttpClientHandler::sendDataToServer(uskb* raw) {
    std::unique_ptr<uskb> frame(raw);
    // Once the request has ended, later frames are dropped and reported as done.
    if (mCloseState >= RequestShutDown) return 1;
    // A frame with nothing behind its header marks the end of the request. After a result of -1 no
    // further frame may come until resumeReading(), since the assignment would replace the piece
    // still held.
    if (frame->length() > kKolpHdrLen) {
        frame->pull(kKolpHdrLen);
        mPending = std::move(frame);
    } else {
        mCloseState = RequestEnded;
    }
    return doWrite();
}

void HttpClientHandler::allowAnswers(bool allowed) {
    mAnswersAllowed = allowed;
    updateInterest();
}

void HttpClientHandler::handleEvents() {
    if (doWrite() == -2) {
        // This deletes the object, so no member may be touched after it.
        mOwner->removeWebdavClient(mSeq);
        return;
    }
    doRead();
}

int HttpClientHandler::doWrite() {
    mWantRead = true;
    while (mPending) {
        const ssize_t sent = ::send(mFd, mPending->data(), static_cast<size_t>(mPending->length()), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                mWriteBlocked = true;
                mWantWrite = true;
                updateInterest();
                return -1;
            }
            mPending.reset();
            return -2;
        }
        mPending->pull(static_cast<int>(sent));
        if (mPending->length() > 0) continue;
        mPending.reset();
        mWantWrite = false;
        updateInterest();
        if (mWriteBlocked) {
            // Cleared before the call, so a frame handed in during resumeReading() meets a
            // consistent state.
            mWriteBlocked = false;
            mOwner->resumeReading();
        }
    }
    // Only the sending side is closed, and only once the last piece is out; the server sees the
    // end of the request and can still answer.
    if (mCloseState == RequestEnded) {
        ::shutdown(mFd, SHUT_WR);
        mCloseState = RequestShutDown;
    }
    updateInterest();
    return 1;
}

bool HttpClientHandler::doRead() {
    // Unread bytes wait in the socket until allowAnswers() restores the read interest.
    if (!mAnswersAllowed) return true;
    std::vector<char> buffer(kMaxAnswerPiece);
    const ssize_t got = ::recv(mFd, buffer.data(), buffer.size(), 0);
    if (got > 0) {
        // The start frame goes out once, just ahead of the first answer bytes.
        if (mAnswerStartPending) {
            mAnswerStartPending = false;
            mOwner->sendWebdavResponse(mSeq, KOLPHttpHandler::makeFrame(KOLPHttpHandler::kAnswerStart, mSeq, "\x00\xC8\x00\x00", 4));
        }
        mOwner->sendWebdavResponse(mSeq, KOLPHttpHandler::makeFrame(KOLPHttpHandler::kAnswerData, mSeq, buffer.data(), static_cast<int>(got)));
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        mWantRead = true;
        updateInterest();
        return true;
    }
    // A failed read ends the stream like a close, so the portal is not left waiting.
    if (got < 0) DlogFunc(DLOG_ERROR, "Failed to read data from webdav server\n");
    // An empty data frame tells the portal that the answer is over.
    mOwner->sendWebdavResponse(mSeq, KOLPHttpHandler::makeFrame(KOLPHttpHandler::kAnswerData, mSeq, nullptr, 0));
    mOwner->removeWebdavClient(mSeq);
    return false;
}

void HttpClientHandler::updateInterest() {
    // Bit 1 asks for read events and bit 2 for write events: a blocked write while answers are
    // held back gives 2.
    setSelectType((mWantRead && mAnswersAllowed ? 1 : 0) | (mWantWrite ? 2 : 0));
}
