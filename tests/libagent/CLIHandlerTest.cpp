/*
 * Checks how CLIHandler shares its commands, prompt and session callbacks with socket listeners, a
 * console and hand-made clients. The fixture registers an echo command and counts open sessions in
 * gSessions, which sessionStart raises and sessionEnd lowers. Connections are served on the main
 * loop, so withClient() runs that loop on the test's own thread while a second thread plays the
 * remote user over a loopback socket. Strings filled by the second thread are compared after it
 * has been joined.
 */
#include "libagent/CLIHandler.h"

#include "common/SocketHelpers.h"
#include "libagent/CLIClient.h"
#include "libagent/CLIConsoleHandler.h"
#include "libagent/CLISocketHandler.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Atomic, because the user thread polls it while the main loop changes it.
std::atomic<int> gSessions{0};

void sessionStart(cli_def* cli) {
    // One int per session, freed in sessionEnd, so the context that is handed back must be the one
    // set here.
    cli->client->context = new int(1);
    ++gSessions;
}

void sessionEnd(void* context) {
    delete static_cast<int*>(context);
    --gSessions;
}

void hostName(cli_def* cli) { cli_printf(cli, "WYX"); }

// argv starts after the first word of the line: "echo a" prints "arg a", but "dbg echo x" prints
// "arg echo" first.
int echoCommand(cli_def* cli, const char*, char** argv, int argc) {
    for (int i = 0; i < argc; ++i) cli_print(cli, "arg %s", argv[i]);
    return CLI_OK;
}

class CLIHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSessions = 0;
        mHandler.registerCommand(nullptr, "echo", echoCommand, "echo the arguments");
        mHandler.setPrompt("", hostName);
        mHandler.setContext(nullptr, sessionEnd, sessionStart);
    }
    void TearDown() override {
        // Takes the listeners away first, so no new session can start while the loop runs on for
        // the open ones, for two seconds at most.
        mHandler.ClearClients();
        // Let connections that are still open see their peer go.
        runLoopUntil([] { return gSessions == 0; }, 2000ms);
    }

    CLISocketHandler* listen() {
        // Port 0 lets the system pick a free port, so tests must ask getPort() for the real one.
        auto* listener = new CLISocketHandler("127.0.0.1", 0, "telnet");
        mHandler.AddClientWithDefContext(listener);
        return listener;
    }

    // Runs the main loop while work() acts as the remote user.
    void withClient(const std::function<void()>& work) {
        std::atomic<bool> done{false};
        // A failed ASSERT inside work() returns from that lambda only, so done is still set and
        // the loop ends. The join must come after the loop, because work() waits for answers that
        // the loop has to produce.
        std::thread user([&] {
            work();
            done = true;
        });
        runLoopUntil([&] { return done.load(); }, 10000ms);
        user.join();
    }

    CLIHandler mHandler;
};


void sendText(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

const std::string kGreeting = std::string("\xFF\xFB\x03\xFF\xFB\x01\xFF\xFD\x03\xFF\xFD\x01") + "\r\nWYX> ";

TEST_F(CLIHandlerTest, TelnetClientGetsOptionBytesPromptAndRunsCommands) {
    CLISocketHandler* listener = listen();
    int port = listener->getPort();
    ASSERT_GT(port, 0);
    std::string greeting, answer;
    withClient([&] {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        greeting = readUntil(fd, "WYX> ");
        sendText(fd, "echo a \"b c\"\r");
        answer = readUntil(fd, "WYX> ");
        sendText(fd, "quit\r");
        bool closed = false;
        readUntil(fd, "", &closed);
        EXPECT_TRUE(closed);
        close(fd);
    });
    EXPECT_EQ(greeting, kGreeting);
    // The answer holds the echo of the typed line, the output with the quotes removed, an empty
    // line and the next prompt.
    EXPECT_EQ(answer, "echo a \"b c\"\r\narg a\r\narg b c\r\n\r\nWYX> ");
    EXPECT_EQ(gSessions, 0);
}

TEST_F(CLIHandlerTest, ListenerIsBoundToTheGivenAddressOnly) {
    CLISocketHandler* listener = listen();
    sockaddr_storage address{};
    ASSERT_EQ(getSockName(listener->getSocket(), &address), 0);
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    // s_addr is in network byte order and INADDR_LOOPBACK in host order, hence htonl.
    EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

struct EndCase {
    const char* name;
    std::string bytes;  // empty: drop the connection
};

TEST_F(CLIHandlerTest, QuitLogoutCtrlDAndDisconnectFreeTheSession) {
    // One listener serves all rows, so a session left over from one row would spoil the count of 1
    // in the next.
    const EndCase cases[] = {
        {"quit", "quit\r"}, {"logout", "logout\r"}, {"Ctrl-D", "\x04"}, {"exit", "exit\r"}, {"drop", ""}};
    CLISocketHandler* listener = listen();
    int port = listener->getPort();
    for (const auto& c : cases) {
        withClient([&] {
            int fd = connectLoopback(port);
            ASSERT_GE(fd, 0);
            readUntil(fd, "WYX> ");
            // The count changes on the other thread, so it is polled instead of read once.
            EXPECT_TRUE(agenttest::eventually([&] { return gSessions == 1; })) << c.name;
            if (!c.bytes.empty()) {
                sendText(fd, c.bytes);
                bool closed = false;
                readUntil(fd, "", &closed);
                EXPECT_TRUE(closed) << c.name;
            }
            // For the "drop" row this close is itself the event that must end the session.
            close(fd);
            EXPECT_TRUE(agenttest::eventually([&] { return gSessions == 0; })) << c.name;
        });
        EXPECT_EQ(gSessions, 0) << c.name;
    }
}

TEST_F(CLIHandlerTest, TwoConnectionsHaveSeparateHistories) {
    CLISocketHandler* listener = listen();
    int port = listener->getPort();
    std::string first, second;
    withClient([&] {
        // Both connections are open before either one types, and their commands alternate, so a
        // shared history would show the other's line.
        int a = connectLoopback(port);
        int b = connectLoopback(port);
        readUntil(a, "WYX> ");
        readUntil(b, "WYX> ");
        sendText(a, "echo one\r");
        readUntil(a, "WYX> ");
        sendText(b, "echo two\r");
        readUntil(b, "WYX> ");
        sendText(a, "history\r");
        first = readUntil(a, "WYX> ");
        sendText(b, "history\r");
        second = readUntil(b, "WYX> ");
        close(a);
        close(b);
    });
    EXPECT_NE(first.find("  0. echo one\r\n"), std::string::npos);
    EXPECT_EQ(first.find("echo two"), std::string::npos);
    EXPECT_NE(second.find("  0. echo two\r\n"), std::string::npos);
}

TEST_F(CLIHandlerTest, RemovingTheListenerKeepsOpenConnections) {
    CLISocketHandler* listener = listen();
    int port = listener->getPort();
    // A name that nobody has leaves the registered listener alone.
    mHandler.removeClientByName("nobody");
    EXPECT_TRUE(mHandler.doesClientExist("telnet"));
    std::string answer;
    withClient([&] {
        int fd = connectLoopback(port);
        readUntil(fd, "WYX> ");
        close(connectLoopback(port));
        std::atomic<bool> removed{false};
        // The listener goes on the main loop, between two commands.
        struct Remove : GenericCommand {
            CLIHandler* handler;
            std::atomic<bool>* removed;
            void operator()() override {
                handler->removeClientByName("telnet");
                *removed = true;
            }
        } remove;
        remove.handler = &mHandler;
        remove.removed = &removed;
        // Hands the removal to the main loop instead of doing it on this user thread. The wait
        // that follows also keeps remove, a local object, in scope until the loop has run it.
        ServiceDispatcher::instance()->execLater(&remove);
        ASSERT_TRUE(agenttest::eventually([&] { return removed.load(); }));
        sendText(fd, "echo still\r");
        answer = readUntil(fd, "WYX> ");
        // New connections fail, while the one opened earlier has just answered.
        EXPECT_LT(connectLoopback(port), 0);
        close(fd);
    });
    EXPECT_FALSE(mHandler.doesClientExist("telnet"));
    EXPECT_NE(answer.find("arg still"), std::string::npos);
}

TEST_F(CLIHandlerTest, BindFailureLeavesAnInertListener) {
    CLISocketHandler* first = listen();
    // The port is already taken by the first listener, so this one ends up with port -1 and no
    // registration.
    auto* second = new CLISocketHandler("127.0.0.1", first->getPort(), "telnet2");
    mHandler.AddClientWithDefContext(second);
    EXPECT_EQ(second->getPort(), -1);
    EXPECT_EQ(second->mRegisterdAt.load(), nullptr);
    auto* bad = new CLISocketHandler("not an address", 0, "telnet3");
    EXPECT_EQ(bad->getPort(), -1);
    // This listener was not added to the handler, so the test deletes it itself.
    delete bad;
}

// Counts in the test's own variable how often a definition is attached, so the number can be read
// without access to the client.
class NamedClient : public CLIClient {
public:
    NamedClient(std::string name, int* attached) : mName(std::move(name)), mAttached(attached) {}
    void SetCLIDef(cli_def*) override { ++*mAttached; }
    std::string getName() override { return mName; }

private:
    std::string mName;
    int* mAttached;
};

TEST_F(CLIHandlerTest, SetContextAttachesEveryClient) {
    int attached = 0;
    mHandler.AddClient(new NamedClient("a", &attached));
    mHandler.AddClient(new NamedClient("b", &attached));
    // AddClient alone attaches nothing; setContext does it for the clients already added, and
    // AddClientWithDefContext for a new one at once.
    EXPECT_EQ(attached, 0);
    mHandler.setContext(nullptr);
    EXPECT_EQ(attached, 2);
    mHandler.AddClientWithDefContext(new NamedClient("c", &attached));
    EXPECT_EQ(attached, 3);
    mHandler.removeClientByName("b");
    EXPECT_FALSE(mHandler.doesClientExist("b"));
    EXPECT_TRUE(mHandler.doesClientExist("a"));
}

TEST_F(CLIHandlerTest, DbgCommandsHangBelowDbg) {
    mHandler.registerDbgCommand("echo", echoCommand, "echo under dbg");
    cli_def client;
    // The copy brings in the handler's commands, so it has to come before cli_client_init and the
    // run; cli_client_done then ends what init set up.
    cli_client_copy(&client, mHandler.getCLIDef());
    cli_client_init(&client, 0, nullptr, nullptr, true);
    cli_run_command(&client, "dbg echo x");
    EXPECT_EQ(client.client->capture, "arg echo\r\narg x\r\n");
    cli_client_done(&client);
}

TEST_F(CLIHandlerTest, ConsoleOnTheLoopStopsItWhenDone) {
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    auto* console = new CLIConsoleHandler(mHandler.getCLIDef(), input[0], out);
    ASSERT_TRUE(console->isReady());
    ServiceDispatcher::instance()->registerSocketHandler(console);
    const std::string typed = "echo hi\rquit\r";
    // Both lines are in the pipe before the loop starts, so the console finds its input waiting.
    ASSERT_EQ(write(input[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The condition can never hold, so it cannot be what ends the loop; a false result is read as
    // the console having stopped it.
    bool stoppedByConsole = !runLoopUntil([] { return false; }, 5000ms);
    EXPECT_TRUE(stoppedByConsole);
    // The console must be off the loop before the test deletes it.
    EXPECT_EQ(console->mRegisterdAt.load(), nullptr);
    delete console;
    rewind(out);
    char buffer[1024] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, out);
    fclose(out);
    // The test closes both pipe ends itself, after the console is gone.
    close(input[0]);
    close(input[1]);
    std::string text(buffer, n);
    EXPECT_EQ(text.rfind("ZOVRA Console Thread\r\n", 0), 0u);
    EXPECT_NE(text.find("arg hi\r\n"), std::string::npos);
}

}  // namespace
