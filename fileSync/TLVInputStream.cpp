/*
 * Turns a byte source into nested messages: a type byte, then segments of a two-byte length and
 * that many data bytes, closed by a zero length. read() strips the lengths and keeps mRemaining
 * and mAtEnd in step; the number readers, drain() and child messages all pull their bytes through
 * it, a child using its parent as input. Each length is loaded as soon as the segment before it is
 * used up, so the end or an error record shows without a further read.
 */
#include "fileSync/TLVInputStream.h"

#include "common/Exception.h"
#include "common/MsgCode.h"
#include "fileSync/CompressedInputStream.h"

#include <algorithm>

namespace {

const char* kInputEnded = "Message input ended early";

// Carries a failure's message and full text unchanged as a plain Exception.
class SameTextException : public Exception {
public:
    explicit SameTextException(const Exception& e) : Exception(e.getMessage()) { mFullText = e.getFullText(); }
};

// A gzip decompressor over a parent message, handed to the child reader.
std::unique_ptr<InputStream> gzipOver(InputStream* parent) {
    auto gzip = std::make_unique<CompressedInputStream>();
    gzip->initializeStream(parent, TLVInputStream::kGzipBufferSize);
    return gzip;
}

// Reads up to length bytes, stopping when the input answers 0.
int readUpTo(InputStream* input, char* buffer, int length) {
    int done = 0;
    while (done < length) {
        // An input may answer fewer bytes than asked, such as one of the two length bytes, so the
        // rest is asked for again.
        const int n = input->read(buffer + done, length - done);
        if (n < 0) throw IOException("Failed reading from input stream");
        if (n == 0) break;
        done += n;
    }
    return done;
}

}  // namespace

TLVInputStream::TLVInputStream(int sequenceNumber, InputStream* input, bool ownsInput)
    : mInput(input), mSequenceNumber(sequenceNumber), mOwnsInput(ownsInput) {
    try {
        char type = 0;
        const int n = mInput->read(&type, 1);
        if (n < 0) throw IOException("Failed reading message type from input stream");
        if (n == 0) {
            mAtEnd = true;
            return;
        }
        mType = static_cast<unsigned char>(type);
        readSegmentLength();
    } catch (const MsgException&) {
        // A throwing constructor does not run its destructor, so the owned input is deleted here.
        if (mOwnsInput) delete mInput;
        throw;
    } catch (const Exception& e) {
        if (mOwnsInput) delete mInput;
        throw IOException("Failed to create input stream", e);
    }
}

TLVInputStream::~TLVInputStream() {
    if (mOwnsInput) delete mInput;
}

void TLVInputStream::readSegmentLength() {
    char bytes[2];
    if (readUpTo(mInput, bytes, 2) < 2) throw IOException("Failed reading from input stream", kInputEnded);
    // High byte first: 0x01 0x02 gives 258. The value 0xFFFF is taken by the error record, so a
    // data segment holds at most 65534 bytes.
    const int length = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    if (length == kErrorRecord) {
        mSegmentLength = 0;
        mRemaining = 0;
        mAtEnd = false;
        // Does not return: readErrorRecord() ends in a throw, so 0xFFFF is not stored as a segment
        // length.
        readErrorRecord();
    }
    mSegmentLength = static_cast<uint16_t>(length);
    mRemaining = mSegmentLength;
    mAtEnd = length == 0;
}

void TLVInputStream::readErrorRecord() {
    // The record's body is framed in segments itself; loading its first length lets the ordinary
    // readers fetch the code and the text.
    readSegmentLength();
    const int code = readShort();
    std::string text = readTag(kErrorTextTag, false);
    // These four codes replace the received text with a fixed one; other codes keep theirs unless
    // it is empty.
    switch (toMsgCode(code)) {
        case MsgCode::OutOfQuota: text = "Out of quota"; break;
        case MsgCode::FileRejectedByPolicy: text = "File rejected by cumulo policy"; break;
        case MsgCode::InvalidTransactionId: text = "Invalid transaction ID"; break;
        case MsgCode::FileIncomplete: text = "File is incomplete in Portal"; break;
        default: break;
    }
    if (text.empty()) text = "Unknown error (errorID=" + std::to_string(code) + ")";
    if (text == "Connection reset") throw IOException("Failed to read data - IO error ", std::string("Connection reset"));
    throw MsgException(code, text);
}

// Joins segments: with segments of 3 and 5 bytes, a request for 6 copies 3, loads the next length,
// copies 3 more and leaves mRemaining at 2. A count below length means that the message has ended.
int TLVInputStream::read(char* buffer, int length) {
    int done = 0;
    try {
        while (done < length && !mAtEnd) {
            if (mRemaining == 0) {
                readSegmentLength();
                continue;
            }
            const int want = std::min<int>(length - done, mRemaining);
            const int n = mInput->read(buffer + done, want);
            if (n < 0) throw IOException("Failed reading segment from input stream");
            if (n == 0) throw IOException("Failed reading segment from input stream", kInputEnded);
            done += n;
            mRemaining = static_cast<uint16_t>(mRemaining - n);
            // Loading the next length now consumes the closing zero together with the last data
            // byte. A caller that reads exactly the data it expects thus leaves the parent at the
            // next child.
            if (mRemaining == 0) readSegmentLength();
        }
    } catch (const MsgException&) {
        // Passed on unwrapped so that the portal's code stays available to the caller.
        throw;
    } catch (const Exception& e) {
        throw IOException(e.getMessage(), e.getMessage() + "\nFailed to read segment");
    }
    return done;
}

// Neither closes the input nor skips unread data, so closing a child does not bring its parent
// into step.
void TLVInputStream::close() {}

bool TLVInputStream::eof() { return mAtEnd; }

void TLVInputStream::readFully(char* buffer, int length) {
    int done = 0;
    try {
        while (done < length) {
            const int n = read(buffer + done, length - done);
            if (n <= 0) throw IOException("Failed reading from input stream", kInputEnded);
            done += n;
        }
    } catch (const MsgException&) {
        throw;
    } catch (const Exception& e) {
        throw IOException(e.getMessage(), e.getMessage() + "\nFailed to read fully");
    }
}

void TLVInputStream::drain() {
    char buffer[1024];
    while (read(buffer, sizeof buffer) > 0) {
    }
}

std::unique_ptr<TLVInputStream> TLVInputStream::readMsg(int* type, bool compressed) {
    std::unique_ptr<InputStream> decompressor;
    try {
        if (compressed) decompressor = gzipOver(this);
        InputStream* source = compressed ? decompressor.get() : this;
        auto child = std::make_unique<TLVInputStream>(mSequenceNumber, source, false);
        // The child reads through the decompressor without owning it as input, so it keeps it
        // alive here. The parent is only borrowed and must outlive the child.
        child->mOwnedDecompressor = std::move(decompressor);
        if (type) *type = child->getType();
        return child;
    } catch (const Exception& e) {
        throw SameTextException(e);
    }
}

std::unique_ptr<TLVInputStream> TLVInputStream::readMsg(bool compressed) { return readMsg(nullptr, compressed); }

InputStream* TLVInputStream::readMsg(int type, bool compressed) {
    auto child = readMsg(nullptr, compressed);
    if (child->getType() == type) return child.release();
    child->drain();
    return nullptr;
}

// Here compression covers only the child's data, while its type and lengths stay plain; in
// readMsg() the whole child, type byte included, is compressed.
std::string TLVInputStream::readTag(int type, bool compressed) {
    std::unique_ptr<InputStream> child(readMsg(type, false));
    if (!child) return std::string();
    if (!compressed) return readString(child.get());
    auto gzip = gzipOver(child.get());
    std::string text = readString(gzip.get());
    // The decompressor can finish before the child's closing length is read; draining moves the
    // parent past it.
    static_cast<TLVInputStream*>(child.get())->drain();
    return text;
}

std::string TLVInputStream::readString(InputStream* from) {
    std::string out;
    char buffer[1024];
    for (;;) {
        const int n = from->read(buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

int TLVInputStream::readShort() {
    char bytes[2];
    readFully(bytes, 2);
    return convertToShort(bytes);
}

// Undoes the sign extension: bytes 0xFF 0xFE are -2 from readShort() and 65534 here.
int TLVInputStream::readUnsignedShort() { return readShort() & 0xFFFF; }

uint32_t TLVInputStream::readUnsignedInt() {
    char bytes[4];
    readFully(bytes, 4);
    return convertToUnsignedInt(bytes);
}

long long TLVInputStream::readLong() {
    char bytes[8];
    readFully(bytes, 8);
    return convertToLong(bytes);
}

int TLVInputStream::convertToShort(const char* bytes) {
    return static_cast<int16_t>((static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]));
}

uint32_t TLVInputStream::convertToUnsignedInt(const char* bytes) {
    uint32_t value = 0;
    // The cast stops a byte of 0x80 or more from being sign-extended over the bytes already
    // gathered.
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

long long TLVInputStream::convertToLong(const char* bytes) {
    // Gathered unsigned because shifting into the sign bit of a signed value is not portable;
    // eight 0xFF bytes become -1 in the final cast.
    unsigned long long value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<long long>(value);
}
