#pragma once
// The frame writer of one sequence: the open frame at construction (request
// open for data frame type 6, reply open otherwise), then one data frame per
// write, each under the multiplexer's send lock so frames never interleave.
// close() sends the empty end frame and flushes; a second close sends a
// second end frame (KolpSender guards it). closeBuffered() sends the end
// frame only: the request waits in the connection's buffer for a later
// flush, so that requests written back to back leave in one TLS record. Write failures are IOException
// "Failed to send protocol message".
#include "common/OutputStream.h"

#include <mutex>

class KOLPOutputStream : public OutputStream {
public:
    static constexpr int kRequestOpen = 4;
    static constexpr int kReplyOpen = 5;
    static constexpr int kRequestData = 6;
    static constexpr int kReplyData = 7;
    static constexpr int kKeepAlive = 14;

    KOLPOutputStream(unsigned short seq, OutputStream* output, std::mutex* sendLock, int dataFrameType);
    ~KOLPOutputStream() override;
    KOLPOutputStream(const KOLPOutputStream&) = delete;
    KOLPOutputStream& operator=(const KOLPOutputStream&) = delete;

    // At most 65535 bytes; 0 only to end the direction.
    void write(char* data, int length) override;
    void close() override;
    void closeBuffered();

private:
    static constexpr int kHeaderLength = 6;

    static void putShort(char* at, int value);
    // A frame header: type, sequence and body length, big-endian shorts.
    void putHeader(char* at, int type, int length) const;
    // The caller holds the send lock.
    void send(char* data, int length);

    OutputStream* mOutput;
    int mSeq;
    bool mClosed = false;
    std::mutex* mSendLock;
    int mDataFrameType;
};
