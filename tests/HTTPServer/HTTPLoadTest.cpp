#include "HTTPTestHarness.h"

#include <iostream>

using namespace httptest;

// wrk with 60 connections for 10 seconds on a static file and on a bridge
// GET: every request answered, none with an error status. The request rate
// is printed for the record, never compared.
TEST(HTTPLoadTest, WrkSeesNoSocketErrorsAndNoErrorAnswers) {
    if (access("/usr/bin/wrk", X_OK) != 0) GTEST_SKIP() << "wrk is not installed";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers slow the loop enough that the listen backlog overflows and
    // a dropped SYN waits out wrk's 2-second limit: a load run belongs to
    // the optimised build.
    GTEST_SKIP() << "load run skipped under the sanitizers";
#endif
    TempDir tmp;
    std::string webRoot = tmp / "www";
    ASSERT_NO_FATAL_FAILURE(unpackGui(webRoot));
    GuiServer gui(webRoot);
    int status = -1;

    std::string script = std::string(getenv("ZOVRA_SOURCE_DIR") ? getenv("ZOVRA_SOURCE_DIR") : "") + "/bench/http_wrk.lua";
    for (const char* path : {"/admingui/common/style.css", "/admingui/api/status/agent"}) {
        SCOPED_TRACE(path);
        std::string out = run({"wrk", "-t2", "-c60", "-d10s", "-s", script, "-H",
                               "Cookie: _zovraSessionId_=" + gui.id.toStr(), gui.base + path},
                              &status);
        ASSERT_EQ(0, status) << out;
        size_t at = out.find("zovra-wrk ");
        ASSERT_NE(std::string::npos, at) << out;
        std::string line = out.substr(at, out.find('\n', at) - at);
        std::cout << path << ": " << line << std::endl;
        long requests = 0, connectErrors = -1, readErrors = -1, writeErrors = -1, timeouts = -1, bad = -1;
        ASSERT_EQ(6, sscanf(line.c_str(),
                            "zovra-wrk requests=%ld rps=%*d connect=%ld read=%ld write=%ld timeout=%ld non2xx3xx=%ld",
                            &requests, &connectErrors, &readErrors, &writeErrors, &timeouts, &bad))
            << line;
        EXPECT_GT(requests, 0);
        EXPECT_EQ(0, connectErrors + readErrors + writeErrors + timeouts) << out;
        EXPECT_EQ(0, bad) << out;
    }
}
