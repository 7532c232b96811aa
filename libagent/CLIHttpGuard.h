#pragma once
// Whether a line that reached the telnet command line belongs to an HTTP
// request: a request line ("POST / HTTP/1.1", or its start "POST /" that the
// line editor cuts at a "?") or a header field ("Host: ..."). A web page can
// make a browser post a text/plain form to any loopback port, and the
// browser runs as a user the command line admits; a link that speaks HTTP is
// therefore dropped before any of its lines runs. Pure; any thread.
#include <string>

bool isHttpLine(const std::string& line);
