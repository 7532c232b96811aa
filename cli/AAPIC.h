#pragma once
// The AAPI client channel that zovractl and zovra-tray reach the agent
// through: plain functions over one record that carry one request and its
// response at a time on the agent's local socket. A channel connects on
// demand, keeps its connection between exchanges and closes it on any
// failure; the next request connects again.
//
// Results: 0 or a byte count on success, negative on failure. Every failure
// closes the connection (state 0) and runs the disconnect callback once per
// failing call. The library takes no locks: a channel belongs to one thread
// at a time; the process-wide settings are set before channels are used.
#include "cli/AAPICIO.h"

#include <cstddef>
#include <cstdint>

enum AAPIC_state : int32_t {
    AAPIC_CLOSED = 0,
    AAPIC_CONNECTING = 1,
    AAPIC_IDLE = 2,
    AAPIC_REQUEST_OPEN = 3,
    AAPIC_REQUEST_ENDED = 4,
    AAPIC_RESPONSE_OPEN = 5,
};

enum E_ConnectionEv {
    AAPIC_CONN_EV_CONNECTING = 0,  // before the connect step; a negative answer stops it
    AAPIC_CONN_EV_CONNECTED = 1,   // after the connect step, whatever its result
};

// One allocation made by AAPIC_open_channel: these fields, then the
// caller's connection-info area, then the socket layer's record.
struct AAPIC_channel {
    int32_t state;
    uint8_t session_id[16];
    uint32_t rx_body_left;
    uint16_t seq;
    uint32_t rx_ext_left;
    uint8_t endless;
    // The info size in force when the channel was opened, so a later
    // AAPIC_set_conn_callback cannot move the socket record under it.
    size_t info_size;
};

typedef int (*AAPIC_conn_callback)(E_ConnectionEv event, void* info);
typedef void (*AAPIC_disconn_callback)();

// Compared with a channel's session id by every header BackupConn and the
// login send: not all zero, so those headers are of frame type 13.
extern const uint8_t AAPIC_fixed_compare_id[16];

// Null when memory is exhausted.
AAPIC_channel* AAPIC_open_channel();
// Closes the connection, runs the disconnect callback and frees the channel.
void AAPIC_close_channel(AAPIC_channel* channel);
void AAPIC_set_session_id(AAPIC_channel* channel, const uint8_t* id);
// No receive time-out from the next connect on.
void AAPIC_set_endless_connection(AAPIC_channel* channel);
void* AAPIC_conn_info(AAPIC_channel* channel);
AAPICIO_conn* AAPIC_conn(AAPIC_channel* channel);

// method: 0 get, 1 set, 2 delete, 3 exec. compare_id: 16 bytes; the header
// is of type 13 when they differ from the channel's session id, else 0.
// 0, -1, or the negative result of the connect step or the connection
// callback.
int AAPIC_start_request(AAPIC_channel* channel, int method, const char* path, const uint8_t* compare_id);
int AAPIC_start_request_channel(AAPIC_channel* channel, int method, const char* path, const char* channel_name,
                                const uint8_t* compare_id);
// Frames of at most 65534 bytes; a length of 0 writes nothing.
int AAPIC_add_request_body(AAPIC_channel* channel, const void* data, size_t length);
int AAPIC_end_request(AAPIC_channel* channel);
// status and content_type are written only on success.
int AAPIC_start_rx_response(AAPIC_channel* channel, unsigned* status, unsigned* content_type);
// 0 when no extension is left, else the value bytes stored (at most size);
// type and length receive the extension's type and full length.
int AAPIC_read_response_extension(AAPIC_channel* channel, unsigned* type, void* buffer, size_t size,
                                  unsigned* length);
// Filling mode: bytes stored, fewer than size only at the end of the body;
// 0 once the body has ended.
int AAPIC_rx_response_body(AAPIC_channel* channel, void* buffer, size_t size);
// Chunk mode: never more than the rest of one frame.
int AAPIC_rx_response_body_chunk(AAPIC_channel* channel, void* buffer, size_t size);
int AAPIC_rx_response_body_internal(AAPIC_channel* channel, void* buffer, size_t size, int chunk);

void AAPIC_abort_on_signal(int flag);
void AAPIC_set_conn_callback(AAPIC_conn_callback callback, size_t info_size);
void AAPIC_set_disconn_callback(AAPIC_disconn_callback callback);
int AAPICP_default_conn_callback(E_ConnectionEv event, void* info);
void AAPICP_default_disconn_callback();

// A string in the request body: its byte length as two bytes (one frame),
// then its bytes (a second frame, none when empty). The two results OR-ed.
int AAPICP_send_string(AAPIC_channel* channel, const char* text);

// The five strings a login sends, in order; none has a fixed meaning here.
struct AAPIC_login_strings {
    const char* s1;
    const char* s2;
    const char* s3;
    const char* s4;
    const char* s5;
};

// An exec of "/login" carrying the five strings; 0 when the agent answers
// 200 with exactly the 16 bytes of a session id, which are left in buffer.
int AAPIC_login(AAPIC_channel* channel, const AAPIC_login_strings& strings, void* buffer, size_t size, int* received);
int AAPIC_login_channel(AAPIC_channel* channel, const AAPIC_login_strings& strings, void* buffer, size_t size,
                        int* received, const char* channel_name);
