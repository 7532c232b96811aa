#pragma once
// The numbers of the AAPI protocol: frame types, request methods, content
// type codes, status codes and the results of the non-blocking sends. They
// travel on the wire and in client code, so they never change.
#include <cstdint>

// Type field of the six-byte Kolp frame header.
enum eAAPIMsgType : uint16_t {
    AAPI_REQ_HDR = 0,
    AAPI_RESP_HDR = 1,
    AAPI_REQ_BODY = 2,
    AAPI_RESP_BODY = 3,
    // 4 to 12 belong to the transfer multiplexer and the remote-access tunnel.
    KOLP_FIRST_NON_AAPI = 4,
    KOLP_LAST_NON_AAPI = 12,
    AAPI_REQ_HDR_UNVOUCHED = 13,
    KOLP_KEEP_ALIVE = 14,
};

enum eAAPIMethod : int {
    AAPI_GET = 0,
    AAPI_PUT = 1,
    AAPI_DELETE = 2,
    AAPI_POST = 3,
};

enum eAAPICotentType : int {
    AAPI_CT_XML = 0,
    AAPI_CT_HTML = 3,
    AAPI_CT_SPREADSHEET = 4,
    AAPI_CT_ZIP = 5,
    AAPI_CT_NONE = 255,
};

// HTTP-like status of an answer.
typedef int eAAPIRc;
enum : int {
    AAPI_RC_OK = 200,
    AAPI_RC_UNAUTHORIZED = 401,
    AAPI_RC_NOT_FOUND = 404,
    AAPI_RC_FAILURE = 500,
};

// Results of non-blocking sends on streams, transmitters and channels.
enum : int {
    kAsyncOK = 1,
    kAsyncWouldBlock = -1,
    kAsyncIOError = -2,
};

// The Kolp frame header; every field big-endian on the wire.
struct tKOLPHdr {
    uint16_t type;
    uint16_t seq;
    uint16_t len;
};

constexpr int kKolpHdrLen = 6;
// Head-room every frame writer leaves so a header can be prepended in place.
constexpr int kAAPIHeadroom = 16;
// The largest payload an AAPI writer produces; 0xFFFF is refused on receipt.
constexpr int kAAPIMaxPayload = 65534;
constexpr int kAAPIMaxURILen = 500;
constexpr int kAAPIReqHdrFixedLen = 20;
constexpr int kAAPIRespHdrFixedLen = 4;
