/*
 * Turns AAPI calls into big-endian frames on the socket layer and tracks each exchange in the
 * channel's state. A request goes through start, body pieces and end; the response follows as
 * header, optional extensions and body, and the channel is idle again only once the empty body
 * frame has been read. Starting, sending or asking for the response header out of that order
 * closes the connection, as an I/O error does. Between read calls, rx_ext_left and rx_body_left
 * hold what is still unread on the wire. Callbacks and the signal flag are process-wide and shared
 * by the channels.
 */
#include "cli/AAPIC.h"

#include "common/AAPITypes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

const uint8_t AAPIC_fixed_compare_id[16] = {0x5a, 0x4f, 0x56, 0x52, 0x41, 0x2d, 0x43, 0x4c,
                                            0x49, 0x45, 0x4e, 0x54, 0x2d, 0x49, 0x44, 0x01};

namespace {

constexpr size_t kScratch = 100;
constexpr size_t kRespHdrFixed = kAAPIRespHdrFixedLen;
// Keeps the request header's payload, fixed part plus path, within 0xFFFE bytes, so it fits the
// two-byte length field.
constexpr size_t kMaxPathLen = 0xFFFE - kAAPIReqHdrFixedLen;

std::atomic<AAPIC_conn_callback> sConnCallback{AAPICP_default_conn_callback};
std::atomic<size_t> sConnInfoSize{0};
std::atomic<AAPIC_disconn_callback> sDisconnCallback{AAPICP_default_disconn_callback};
std::atomic<int> sAbortOnSig{0};

// Offset of the socket record, rounded up to its alignment because the info area may have any
// size. With an alignment of 4, an end of 53 becomes (53 + 3) / 4 * 4 = 56, while 56 stays 56.
size_t connOffset(size_t infoSize) {
    size_t end = sizeof(AAPIC_channel) + infoSize;
    size_t align = alignof(AAPICIO_conn);
    return (end + align - 1) / align * align;
}

// High byte first: 0x1234 is stored as 0x12, 0x34. Bits above the low 16 are dropped, so callers
// bound their lengths beforehand.
void putU16(uint8_t* at, unsigned value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

unsigned getU16(const uint8_t* at) { return static_cast<unsigned>(at[0]) << 8 | at[1]; }

void runDisconnect() { sDisconnCallback.load()(); }

// The common failure exit. The connection is closed only if one is open, but the disconnect
// callback runs on every call, also for a channel that was closed already. Clearing rx_body_left
// keeps a later response from starting in the middle of an old frame.
int fail(AAPIC_channel* channel) {
    if (channel->state != AAPIC_CLOSED) {
        AAPICIO_close_connection(AAPIC_conn(channel));
        channel->state = AAPIC_CLOSED;
        channel->rx_body_left = 0;
    }
    runDisconnect();
    return -1;
}

// Reads exactly n bytes; false when the peer closed or a read failed.
bool readExact(AAPIC_channel* channel, void* buffer, size_t n) {
    auto* at = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        // A stream read may return less than asked for, so the loop goes on from where the last
        // piece ended.
        int got = AAPICIO_read(AAPIC_conn(channel), at, n, sAbortOnSig);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Writes exactly n bytes; written counts what went out before a failure.
bool writeExact(AAPIC_channel* channel, const void* buffer, size_t n, size_t* written = nullptr) {
    auto* at = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < n) {
        int sent = AAPICIO_write(AAPIC_conn(channel), at + done, n - done, sAbortOnSig);
        if (sent <= 0) break;
        done += static_cast<size_t>(sent);
    }
    if (written) *written = done;
    return done == n;
}

// Every frame of a request carries the channel's current sequence number. The length must fit two
// bytes.
bool writeFrameHeader(AAPIC_channel* channel, unsigned type, size_t length) {
    uint8_t header[kKolpHdrLen];
    putU16(header, type);
    putU16(header + 2, channel->seq);
    putU16(header + 4, static_cast<unsigned>(length));
    return writeExact(channel, header, sizeof header);
}

// Reads and discards n bytes so that the next read starts on a frame or field boundary; 250 bytes
// go as 100, 100 and 50.
bool skip(AAPIC_channel* channel, size_t n) {
    uint8_t scratch[kScratch];
    while (n > 0) {
        size_t piece = std::min(n, kScratch);
        if (!readExact(channel, scratch, piece)) return false;
        n -= piece;
    }
    return true;
}

// Connects a closed channel. 0, or the negative result that ends the call.
int connectChannel(AAPIC_channel* channel, const char* channelName) {
    channel->state = AAPIC_CONNECTING;
    int rc = sConnCallback.load()(AAPIC_CONN_EV_CONNECTING, AAPIC_conn_info(channel));
    if (rc >= 0) {
        rc = AAPICIO_create_connection(AAPIC_conn(channel), channelName, channel->endless);
        sConnCallback.load()(AAPIC_CONN_EV_CONNECTED, AAPIC_conn_info(channel));
    }
    if (rc < 0) {
        channel->state = AAPIC_CLOSED;
        runDisconnect();
        return rc;
    }
    return 0;
}

}  // namespace

int AAPICP_default_conn_callback(E_ConnectionEv, void*) { return 0; }

void AAPICP_default_disconn_callback() {}

void AAPIC_abort_on_signal(int flag) { sAbortOnSig = flag; }

// The new size applies to channels opened afterwards; open ones keep the size they recorded.
void AAPIC_set_conn_callback(AAPIC_conn_callback callback, size_t info_size) {
    sConnCallback = callback ? callback : AAPICP_default_conn_callback;
    sConnInfoSize = info_size;
}

void AAPIC_set_disconn_callback(AAPIC_disconn_callback callback) {
    sDisconnCallback = callback ? callback : AAPICP_default_disconn_callback;
}

// The value-initialised record starts closed, with a zero session id and sequence number.
// info_size must be stored before the first AAPIC_conn call, which computes the socket record's
// place from it. The caller's info area is left uninitialised.
AAPIC_channel* AAPIC_open_channel() {
    size_t infoSize = sConnInfoSize;
    void* memory = malloc(connOffset(infoSize) + AAPICIO_overhead());
    if (!memory) return nullptr;
    auto* channel = new (memory) AAPIC_channel{};
    channel->info_size = infoSize;
    AAPIC_conn(channel)->fd = -1;
    AAPIC_conn(channel)->error = 0;
    return channel;
}

// Null is ignored. The disconnect callback runs before the memory goes, and pointers from
// AAPIC_conn_info and AAPIC_conn end with the channel.
void AAPIC_close_channel(AAPIC_channel* channel) {
    if (!channel) return;
    if (channel->state != AAPIC_CLOSED) {
        AAPICIO_close_connection(AAPIC_conn(channel));
        channel->state = AAPIC_CLOSED;
        channel->rx_body_left = 0;
    }
    runDisconnect();
    free(channel);
}

void* AAPIC_conn_info(AAPIC_channel* channel) { return reinterpret_cast<uint8_t*>(channel) + sizeof(AAPIC_channel); }

AAPICIO_conn* AAPIC_conn(AAPIC_channel* channel) {
    return reinterpret_cast<AAPICIO_conn*>(reinterpret_cast<uint8_t*>(channel) + connOffset(channel->info_size));
}

void AAPIC_set_session_id(AAPIC_channel* channel, const uint8_t* id) { memcpy(channel->session_id, id, 16); }

void AAPIC_set_endless_connection(AAPIC_channel* channel) { channel->endless = 1; }

int AAPIC_start_request(AAPIC_channel* channel, int method, const char* path, const uint8_t* compare_id) {
    return AAPIC_start_request_channel(channel, method, path, "", compare_id);
}

// Sends the request header, connecting first if the channel is closed; channel_name matters only
// for that connect. A channel whose last response body was not read to its end is not idle, so a
// new request on it fails and closes it.
int AAPIC_start_request_channel(AAPIC_channel* channel, int method, const char* path, const char* channel_name,
                                const uint8_t* compare_id) {
    size_t pathLen = strlen(path);
    // A longer path does not fit the header's length fields.
    if ((channel->state != AAPIC_CLOSED && channel->state != AAPIC_IDLE) || pathLen > kMaxPathLen)
        return fail(channel);
    for (bool firstTry = true;; firstTry = false) {
        if (channel->state == AAPIC_CLOSED) {
            int rc = connectChannel(channel, channel_name);
            if (rc < 0) return rc;
        }
        channel->state = AAPIC_IDLE;
        // Each try takes a new number, which the response must repeat. The 16-bit counter wraps
        // from 65535 to 0.
        ++channel->seq;
        bool unvouched = memcmp(compare_id, channel->session_id, 16) != 0;
        // The literal offsets below rely on a 6-byte frame header and a 20-byte fixed part:
        // method, a zero byte, 16 id bytes and the path length, with the path at 26. For "/login"
        // that makes 32 bytes with a payload length of 26.
        std::vector<uint8_t> header(kKolpHdrLen + kAAPIReqHdrFixedLen + pathLen);
        putU16(&header[0], unvouched ? AAPI_REQ_HDR_UNVOUCHED : AAPI_REQ_HDR);
        putU16(&header[2], channel->seq);
        putU16(&header[4], static_cast<unsigned>(kAAPIReqHdrFixedLen + pathLen));
        header[6] = static_cast<uint8_t>(method);
        header[7] = 0;
        memcpy(&header[8], channel->session_id, 16);
        putU16(&header[24], static_cast<unsigned>(pathLen));
        memcpy(&header[26], path, pathLen);
        size_t written = 0;
        if (writeExact(channel, header.data(), header.size(), &written)) {
            channel->state = AAPIC_REQUEST_OPEN;
            return 0;
        }
        // Closes the channel, which makes the second pass connect anew. Once any byte has gone out
        // there is no retry, as the agent may have seen part of the request.
        fail(channel);
        // A connection the agent dropped while idle: one fresh try.
        if (written != 0 || !firstTry) return -1;
    }
}

int AAPIC_add_request_body(AAPIC_channel* channel, const void* data, size_t length) {
    if (channel->state != AAPIC_REQUEST_OPEN) return fail(channel);
    auto* at = static_cast<const uint8_t*>(data);
    // An empty frame would end the body, so zero length must send none. With a 65534-byte limit,
    // 100000 bytes go out as frames of 65534 and 34466.
    while (length > 0) {
        size_t piece = std::min(length, static_cast<size_t>(kAAPIMaxPayload));
        if (!writeFrameHeader(channel, AAPI_REQ_BODY, piece) || !writeExact(channel, at, piece)) return fail(channel);
        at += piece;
        length -= piece;
    }
    return 0;
}

int AAPIC_end_request(AAPIC_channel* channel) {
    // The frame of length 0 marks the end of the body; the state test comes first, so nothing is
    // written out of order.
    if (channel->state != AAPIC_REQUEST_OPEN || !writeFrameHeader(channel, AAPI_REQ_BODY, 0)) return fail(channel);
    channel->state = AAPIC_REQUEST_ENDED;
    return 0;
}

int AAPIC_start_rx_response(AAPIC_channel* channel, unsigned* status, unsigned* content_type) {
    if (channel->state != AAPIC_REQUEST_ENDED) return fail(channel);
    uint8_t header[kKolpHdrLen];
    if (!readExact(channel, header, sizeof header)) return fail(channel);
    unsigned length = getU16(header + 4);
    // A sequence number other than the request's means the stream no longer matches this exchange,
    // so the connection is given up.
    if (getU16(header) != AAPI_RESP_HDR || getU16(header + 2) != channel->seq || length < kRespHdrFixed)
        return fail(channel);
    uint8_t fixed[kRespHdrFixed];
    if (!readExact(channel, fixed, sizeof fixed)) return fail(channel);
    // Whatever the header frame holds beyond its fixed part is extensions, read one by one or
    // skipped by the first body read.
    channel->rx_ext_left = static_cast<uint32_t>(length - kRespHdrFixed);
    *status = getU16(fixed);
    *content_type = fixed[2];
    channel->state = AAPIC_RESPONSE_OPEN;
    channel->rx_body_left = 0;
    return 0;
}

// Each extension is a two-byte type, a two-byte length and the value. With a 40-byte value and a
// size of 16, 16 bytes are stored, 24 skipped, and rx_ext_left falls by 44 in all.
int AAPIC_read_response_extension(AAPIC_channel* channel, unsigned* type, void* buffer, size_t size,
                                  unsigned* length) {
    if (channel->state != AAPIC_RESPONSE_OPEN) return fail(channel);
    if (channel->rx_ext_left == 0) return 0;
    uint8_t head[4];
    if (channel->rx_ext_left < sizeof head || !readExact(channel, head, sizeof head)) return fail(channel);
    channel->rx_ext_left -= sizeof head;
    *type = getU16(head);
    *length = getU16(head + 2);
    if (*length > channel->rx_ext_left) return fail(channel);
    size_t stored = std::min(static_cast<size_t>(*length), size);
    // Nothing stored counts as a failure, because a result of 0 already means that no extension is
    // left; this covers an empty value and a size of 0.
    if (stored == 0 || !readExact(channel, buffer, stored) || !skip(channel, *length - stored)) return fail(channel);
    channel->rx_ext_left -= *length;
    return static_cast<int>(stored);
}

int AAPIC_rx_response_body(AAPIC_channel* channel, void* buffer, size_t size) {
    return AAPIC_rx_response_body_internal(channel, buffer, size, 0);
}

int AAPIC_rx_response_body_chunk(AAPIC_channel* channel, void* buffer, size_t size) {
    return AAPIC_rx_response_body_internal(channel, buffer, size, 1);
}

// Reads body bytes across frames. With frames of 300 and 200 bytes and a size of 400, filling mode
// returns 400, then 100, then 0; chunk mode returns 300, 200 and 0. A failure returns -1 even if
// bytes were already stored in this call.
int AAPIC_rx_response_body_internal(AAPIC_channel* channel, void* buffer, size_t size, int chunk) {
    if (channel->state == AAPIC_IDLE) return 0;
    if (channel->state == AAPIC_CLOSED) {
        runDisconnect();
        return -1;
    }
    // Unread extensions stand before the body on the wire and have to be consumed first.
    if (channel->state != AAPIC_RESPONSE_OPEN || !skip(channel, channel->rx_ext_left)) return fail(channel);
    channel->rx_ext_left = 0;
    auto* at = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    for (;;) {
        if (channel->rx_body_left == 0) {
            uint8_t head[kKolpHdrLen];
            // The type is checked before the other four bytes are read, so a wrong frame is
            // refused without waiting for them.
            if (!readExact(channel, head, 2) || getU16(head) != AAPI_RESP_BODY || !readExact(channel, head + 2, 4) ||
                getU16(head + 2) != channel->seq)
                return fail(channel);
            unsigned length = getU16(head + 4);
            if (length == 0) {
                channel->state = AAPIC_IDLE;
                return static_cast<int>(total);
            }
            channel->rx_body_left = length;
        }
        size_t n = std::min(static_cast<size_t>(channel->rx_body_left), size - total);
        // n is 0 only when size is 0, which therefore fails once body data is waiting.
        if (n == 0 || !readExact(channel, at + total, n)) return fail(channel);
        total += n;
        channel->rx_body_left -= static_cast<uint32_t>(n);
        // A full buffer returns without looking at the next frame, so the channel may still be
        // open although the body has no bytes left; another read finds the end.
        if ((chunk && channel->rx_body_left == 0) || total == size) return static_cast<int>(total);
    }
}

int AAPICP_send_string(AAPIC_channel* channel, const char* text) {
    size_t length = text ? strlen(text) : 0;
    // The length field holds two bytes.
    if (length > 0xFFFF) return fail(channel);
    uint8_t prefix[2];
    putU16(prefix, static_cast<unsigned>(length));
    int rc = AAPIC_add_request_body(channel, prefix, sizeof prefix);
    // Either failure leaves rc negative, since OR keeps the sign bit.
    if (length > 0) rc |= AAPIC_add_request_body(channel, text, length);
    return rc;
}

int AAPIC_login(AAPIC_channel* channel, const AAPIC_login_strings& strings, void* buffer, size_t size, int* received) {
    return AAPIC_login_channel(channel, strings, buffer, size, received, "");
}

// The channel's own id is zeroed for the login and stays zero afterwards; the caller passes the
// received id to AAPIC_set_session_id. The steps run on after a failure, but the channel is closed
// by then, so they send nothing and fail too, each running the disconnect callback.
int AAPIC_login_channel(AAPIC_channel* channel, const AAPIC_login_strings& strings, void* buffer, size_t size,
                        int* received, const char* channel_name) {
    *received = 0;
    memset(channel->session_id, 0, sizeof channel->session_id);
    bool failed = AAPIC_start_request_channel(channel, AAPI_POST, "/login", channel_name, AAPIC_fixed_compare_id) < 0;
    for (const char* text : {strings.s1, strings.s2, strings.s3, strings.s4, strings.s5})
        failed |= AAPICP_send_string(channel, text) < 0;
    failed |= AAPIC_end_request(channel) < 0;
    unsigned status = 0;
    unsigned contentType = 0;
    failed |= AAPIC_start_rx_response(channel, &status, &contentType) < 0;
    if (failed) return -1;
    int first = AAPIC_rx_response_body(channel, buffer, size);
    *received = first;
    if (first <= 0) return -1;
    uint8_t scratch[kScratch];
    // With a size of 16 the first read fills the buffer before the end frame is seen; reading on
    // reaches it and leaves the channel idle for the next request.
    while (AAPIC_rx_response_body(channel, scratch, sizeof scratch) > 0) {
    }
    return status == AAPI_RC_OK && first == 16 ? 0 : -1;
}
