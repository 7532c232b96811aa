#pragma once
// The JSON-lines control socket of a test child (the test portal, FX): one
// request line per connection, one answer line back. who names the child
// in error texts.
#include "tests/support/JsonValue.h"

#include <chrono>
#include <string>

namespace jsonline {

// Reads one line from fd; throws when none ends within the deadline. The
// connection carries one answer line, so reading past it loses nothing;
// answers of megabytes come in large reads.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline, const std::string& what,
                     const std::string& who);
void writeAll(int fd, const std::string& data, const std::string& who);
// Sends message on a new connection to the unix socket and returns the
// answer, whatever its "ok"; throws when the socket cannot be reached or
// no answer comes within waitSeconds.
JsonValue command(const std::string& socketPath, const JsonValue::Object& message, double waitSeconds,
                  const std::string& who);

}  // namespace jsonline
