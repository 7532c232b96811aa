#include "fileSync/KOLPOutputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"

namespace {

void sendFailed(const Exception& cause) { throw IOException("Failed to send protocol message", cause); }

}  // namespace

void KOLPOutputStream::writeShort(int value, OutputStream* to) {
    char bytes[2] = {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
    try {
        to->write(bytes, 2);
    } catch (const Exception& e) {
        sendFailed(e);
    }
}

KOLPOutputStream::KOLPOutputStream(unsigned short seq, OutputStream* output, std::mutex* sendLock, int dataFrameType)
    : mOutput(output), mSeq(seq), mSendLock(sendLock), mDataFrameType(dataFrameType) {
    std::lock_guard<std::mutex> lock(*mSendLock);
    if (dataFrameType == kRequestData) {
        writeShort(kRequestOpen, mOutput);
        writeShort(mSeq, mOutput);
        writeShort(20, mOutput);
        char marker[2] = {0x00, static_cast<char>(0xFF)};
        char zeros[16] = {};
        try {
            mOutput->write(marker, 1);
            mOutput->write(marker + 1, 1);
            mOutput->write(zeros, sizeof zeros);
        } catch (const Exception& e) {
            sendFailed(e);
        }
        writeShort(0, mOutput);
    } else {
        writeShort(kReplyOpen, mOutput);
        writeShort(mSeq, mOutput);
        writeShort(4, mOutput);
        writeShort(200, mOutput);
        writeShort(0, mOutput);
    }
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
    std::lock_guard<std::mutex> lock(*mSendLock);
    writeShort(mDataFrameType, mOutput);
    writeShort(mSeq, mOutput);
    writeShort(length, mOutput);
    if (length <= 0) return;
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
