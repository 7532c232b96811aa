#include "fileSync/KOLPOutputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"

namespace {

void sendFailed(const Exception& cause) { throw IOException("Failed to send protocol message", cause); }

}  // namespace

KOLPOutputStream::KOLPOutputStream(unsigned short seq, OutputStream* output, std::mutex* sendLock, int dataFrameType)
    : mOutput(output), mSeq(seq), mSendLock(sendLock), mDataFrameType(dataFrameType) {
    // A request opens with a 20-byte body: a 00 FF marker, 16 zero bytes and
    // a zero short; a reply with a 4-byte body: status 200 and a zero short.
    char frame[kHeaderLength + 20] = {};
    int length = kHeaderLength;
    if (dataFrameType == kRequestData) {
        putHeader(frame, kRequestOpen, 20);
        frame[kHeaderLength + 1] = static_cast<char>(0xFF);
        length += 20;
    } else {
        putHeader(frame, kReplyOpen, 4);
        putShort(frame + kHeaderLength, 200);
        length += 4;
    }
    std::lock_guard<std::mutex> lock(*mSendLock);
    send(frame, length);
}

KOLPOutputStream::~KOLPOutputStream() {
    if (mClosed) return;
    try {
        close();
    } catch (...) {
        DlogFunc(DLOG_WARNING, "KOLPOutputStream: closing on destruction failed\n");
    }
}

void KOLPOutputStream::write(char* data, int length) {
    // The header goes in one piece: each write to the connection takes its lock.
    char header[kHeaderLength];
    putHeader(header, mDataFrameType, length);
    std::lock_guard<std::mutex> lock(*mSendLock);
    send(header, kHeaderLength);
    if (length > 0) send(data, length);
}

void KOLPOutputStream::putShort(char* at, int value) {
    at[0] = static_cast<char>((value >> 8) & 0xFF);
    at[1] = static_cast<char>(value & 0xFF);
}

void KOLPOutputStream::putHeader(char* at, int type, int length) const {
    putShort(at, type);
    putShort(at + 2, mSeq);
    putShort(at + 4, length);
}

void KOLPOutputStream::send(char* data, int length) {
    try {
        mOutput->write(data, length);
    } catch (const Exception& e) {
        sendFailed(e);
    }
}

void KOLPOutputStream::closeBuffered() {
    mClosed = true;
    write(nullptr, 0);
}

void KOLPOutputStream::close() {
    closeBuffered();
    try {
        mOutput->flush();
    } catch (const Exception& e) {
        sendFailed(e);
    }
}
