#include "tests/support/HTTPTestHarness.h"
#include "tests/support/SourceTree.h"

#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <iostream>

using namespace httptest;

// wrk with as many connections as one local user may hold, for 10 seconds
// on a static file and on a bridge GET: every request answered, none with an
// error status. The request rate is printed for the record, never compared.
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

    std::string script = sourcePath("bench/http_wrk.lua");
    for (const char* path : {"/admingui/common/style.css", "/admingui/api/status/agent"}) {
        SCOPED_TRACE(path);
        const std::string connections = "-c" + std::to_string(HTTPServer::kMaxConnectionsPerPeer);
        std::string out = run({"wrk", "-t2", connections, "-d10s", "-s", script, "-H",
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

namespace {
// The server in a child process of its own, so that the test's thousands of
// client sockets do not crowd the descriptors the server's loop watches.
class ServerChild {
public:
    explicit ServerChild(const std::string& webRoot) {
        int ports[2];
        if (pipe(ports) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            close(ports[0]);
            {
                GuiServer gui(webRoot);
                int port = gui.server.getLocalPort();
                if (write(ports[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(1);
                pause();
            }
            _exit(0);
        }
        close(ports[1]);
        if (read(ports[0], &mPort, sizeof mPort) != static_cast<ssize_t>(sizeof mPort)) mPort = 0;
        close(ports[0]);
    }
    ~ServerChild() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    int port() const { return mPort; }

private:
    pid_t mPid = -1;
    int mPort = 0;
};
}  // namespace

// 2,000 clients connect at once and each sends one kept-alive GET: all are
// answered while at most 50 are served at a time. The latencies are printed
// for the record, never compared.
TEST(HTTPLoadTest, TwoThousandConcurrentConnectionsAreAllAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "load run skipped under the sanitizers";
#endif
    const int kClients = 2000;
    const rlim_t kFiles = kClients + 100;
    rlimit files{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
    if (files.rlim_max < kFiles) GTEST_SKIP() << "the descriptor limit is below " << kFiles;
    if (files.rlim_cur < kFiles) {
        files.rlim_cur = kFiles;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
    }
    TempDir tmp;
    std::string webRoot = tmp / "www";
    ASSERT_NO_FATAL_FAILURE(unpackGui(webRoot));
    ServerChild child(webRoot);
    ASSERT_GT(child.port(), 0);
    const std::string request = "GET /admingui/login-agent.html HTTP/1.1\r\n\r\n";
    std::vector<pollfd> fds;
    std::vector<std::string> received(kClients);
    std::vector<double> latencyMs;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(child.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << i;
        ASSERT_EQ(static_cast<ssize_t>(request.size()), send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        fds.push_back(pollfd{fd, POLLIN, 0});
    }
    int open = kClients;
    auto deadline = start + std::chrono::seconds(120);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            if (n > 0) received[i].append(buf, static_cast<size_t>(n));
            Reply reply;
            if (parseReply(received[i], reply) > 0 || n <= 0) {
                if (reply.status == 200)
                    latencyMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                                            .count());
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    ASSERT_EQ(static_cast<size_t>(kClients), latencyMs.size()) << "every connection is answered 200";
    std::sort(latencyMs.begin(), latencyMs.end());
    std::cout << "2000 connections: p50 " << latencyMs[latencyMs.size() / 2] << " ms, p99 "
              << latencyMs[latencyMs.size() * 99 / 100] << " ms, max " << latencyMs.back() << " ms" << std::endl;
}
