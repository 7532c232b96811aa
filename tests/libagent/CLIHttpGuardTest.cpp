/*
 * Holds isHttpLine to a table of lines that must or must not pass for HTTP, then installs it as a
 * client's line_guard and types lines into the engine one character at a time. The command tree
 * records what ran and the guard records what it was shown, so the second test can tell a refused
 * line from one that never arrived.
 */
#include "libagent/CLIHttpGuard.h"
#include "libagent/CLIEngine.h"
#include "tests/libagent/CLITestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CLIHttpGuard, LineTable) {
    // The false rows matter as much as the true ones: the "set" row with portal.example.com:995
    // holds a colon and "get /config/x" starts like a request, yet both are ordinary CLI input.
    const struct {
        const char* line;
        bool http;
    } cases[] = {
        {"POST / HTTP/1.1", true},
        {"GET /admingui/index.html HTTP/1.0", true},
        {"PRI * HTTP/2.0", true},
        {"OPTIONS * HTTP/1.1", true},
        {"CONNECT 127.0.0.1:8000 HTTP/1.1", true},
        {"BREW /pot HTTP/1.1", true},
        // The editor ends a line at a "?" typed at its end: "POST /?a" comes as "POST /?".
        {"POST /?", true},
        {"GET http://127.0.0.1:8000/", true},
        {"Host: 127.0.0.1:8000", true},
        {"host:127.0.0.1", true},
        {"Content-Type: text/plain", true},
        {"Origin: http://127.0.0.1:9000", true},
        {"X-Custom-Header:", true},
        {"set /config/gui/language fr", false},
        {"set /config/services serverName portal.example.com:995 user alice", false},
        {"show /config/device/hostname", false},
        {"dbg level 4", false},
        {"exec /config/device nosuch", false},
        {"SHOW /config/device", false},
        {"post", false},
        {"GET", false},
        {"get /config/x", false},
        {"", false},
        {"   ", false},
        {":", false},
        {"HTTP/1.1", false},
        {"quit", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.http, isHttpLine(c.line)) << c.line;
}

// The guard sees each whole line first; a refused one is not run and ends
// the client.
TEST(CLIHttpGuard, ARefusedLineIsNotRunAndEndsTheClient) {
    CLITestTree tree;
    std::vector<std::string> seen;
    // The lambda captures nothing, so it reaches the local vector through a static pointer, which
    // is cleared at the end because seen dies with the test.
    static std::vector<std::string>* lines = nullptr;
    lines = &seen;
    tree.client()->line_guard = [](cli_def*, const std::string& line) {
        lines->push_back(line);
        return !isHttpLine(line);
    };
    int rc = CLI_OK;
    // Each \r ends a line. The loop leaves on CLI_QUIT at the second one, so "set c d" is never
    // typed.
    for (unsigned char ch : std::string("set a b\rPOST / HTTP/1.1\rset c d\r")) {
        cli_prepare(tree.def());
        rc = cli_handle_event(tree.def(), ch, nullptr);
        if (rc == CLI_QUIT) break;
    }
    EXPECT_EQ(CLI_QUIT, rc);
    ASSERT_EQ(1u, tree.calls.size());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), tree.calls[0].args);
    EXPECT_EQ((std::vector<std::string>{"set a b", "POST / HTTP/1.1"}), seen);
    lines = nullptr;
}

}  // namespace
