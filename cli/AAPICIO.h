#pragma once
// The socket layer of the AAPI client channel: one unix stream socket to the
// agent's local API endpoint (the paths table's ApiSocket). Plain functions
// over a record that the channel layer embeds; no locks, one thread per
// connection. Writes never raise SIGPIPE: a peer that has gone makes the
// write fail like any other I/O error.
#include <cstddef>
#include <cstdint>

struct AAPICIO_conn {
    int32_t fd;     // -1 after a failed connect
    int32_t error;  // errno of the last failed connect, read or write; 0 when none
};

// Connects, retrying on ECONNREFUSED (the agent not listening yet): 10
// attempts with a one-second pause after each refusal. Without endless the
// socket gets a 120-second receive time-out. channel_name is ignored: this
// platform has one endpoint for every user. 0, -2 when the user may not
// reach the socket (EACCES), else -1.
int AAPICIO_create_connection(AAPICIO_conn* conn, const char* channel_name, int endless);
void AAPICIO_close_connection(AAPICIO_conn* conn);
// One recv/send; an EINTR is repeated unless abort is set. The byte count,
// 0 when the peer closed (read, error then 0), -1 on failure.
int AAPICIO_read(AAPICIO_conn* conn, void* buffer, size_t n, int abort);
int AAPICIO_write(AAPICIO_conn* conn, const void* buffer, size_t n, int abort);
size_t AAPICIO_overhead();

// The pause between refused connects, in milliseconds; tests count the
// pauses instead of sleeping. Null restores the real sleep.
typedef void (*AAPICIO_pause_fn)(int milliseconds);
void AAPICIO_set_pause(AAPICIO_pause_fn pause);
