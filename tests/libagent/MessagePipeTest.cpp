/*
 * Drives the agent's message FIFO through a real one in a temporary directory: how it is created
 * and vetted, how bytes become lines, and how a line reaches a handler. A test opens the reader
 * first, writes raw bytes or calls SendMsgToNASPipe, then pumps handleEvents by hand in place of
 * an event loop. NASPipe splits bytes into lines and passes them to the virtual Handler;
 * MessagePipe's Handler takes the first word as the key and gives the rest to the handler
 * registered under it. The last test replaces the hand pumping with poll and two competing writer
 * threads.
 */
#include "libagent/MessagePipe.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps the lines exactly as the splitter delivers them, including empty ones, so that the tests
// can check splitting without any routing.
class LinePipe : public NASPipe {
public:
    explicit LinePipe(const std::string& path) : NASPipe(path.c_str()) {}
    void Handler(const char* line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

struct Recorder : PipeMsgHandler {
    int MsgHandler(const char* text) override {
        // Handlers get a null text when the line held nothing but the key. Recording it as
        // "(null)" keeps that case apart from an empty text, which "done " produces.
        texts.emplace_back(text ? text : "(null)");
        return 0;
    }
    std::vector<std::string> texts;
};

// A non-blocking writer of the FIFO; the reader must already be open.
int openWriter(const std::string& path) {
    // Opening a FIFO for writing with O_NONBLOCK fails at once with ENXIO when nobody reads it,
    // where a blocking open would hang the test.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

void writeAll(int fd, const std::string& bytes) {
    // A short write would leave a cut line in the FIFO and make later expectations misleading, so
    // the full length is required.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads until the FIFO has nothing more (each pass reads at most one buffer).
void drain(NASPipe& pipe, int passes = 4) {
    // Passes beyond the available data are normal here, so handleEvents must return rather than
    // wait when the FIFO is empty or its writer has gone.
    for (int i = 0; i < passes; ++i) pipe.handleEvents();
}

}  // namespace

TEST(MessagePipeTest, FifoIsCreatedPrivate) {
    TempDir dir;
    LinePipe pipe(dir / "naspipe");
    ASSERT_TRUE(pipe.isOpen());
    struct stat st;
    ASSERT_EQ(lstat((dir / "naspipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The mask removes the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MessagePipeTest, RefusesWhatIsNotAPrivateFifo) {
    TempDir dir;
    dir.writeFile("regular", "x");
    ASSERT_EQ(mkfifo((dir / "target").c_str(), 0600), 0);
    // The link points at a FIFO that is itself private, so a refusal can come only from the link
    // and not from its target.
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    for (const char* name : {"regular", "link"}) {
        LinePipe pipe(dir / name);
        EXPECT_FALSE(pipe.isOpen()) << name;
    }
    // Giving a file to another user needs root, so the foreign owner case is skipped for ordinary
    // users.
    if (geteuid() == 0) {
        ASSERT_EQ(mkfifo((dir / "foreign").c_str(), 0600), 0);
        ASSERT_EQ(chown((dir / "foreign").c_str(), 65534, 65534), 0);
        LinePipe pipe(dir / "foreign");
        EXPECT_FALSE(pipe.isOpen());
    }
    // An own FIFO that others could open is made private before use.
    ASSERT_EQ(mkfifo((dir / "open").c_str(), 0600), 0);
    // The mode passed to mkfifo is reduced by the umask, while chmod sets 0666 exactly.
    ASSERT_EQ(chmod((dir / "open").c_str(), 0666), 0);
    LinePipe pipe(dir / "open");
    EXPECT_TRUE(pipe.isOpen());
    struct stat st;
    ASSERT_EQ(stat((dir / "open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MessagePipeTest, SplitsAtEveryLineBreak) {
    // Carriage return, newline and backspace each end a line on their own. In "a\r\nb\n" the "\r"
    // ends "a" and the "\n" right after it ends an empty line, hence three lines. A space does not
    // split, and "partial" is held back because nothing ends it.
    struct {
        const char* bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\n", {"a", "", "b"}},
        {"a\nb\r", {"a", "b"}},
        {"x\by\n", {"x", "y"}},
        {"one two\n", {"one two"}},
        {"\n", {""}},
        {"partial", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A new FIFO and reader for each case keep the unfinished "partial" from running into
        // other input.
        LinePipe pipe(dir / "naspipe");
        int fd = openWriter(dir / "naspipe");
        writeAll(fd, c.bytes);
        drain(pipe);
        EXPECT_EQ(pipe.lines, c.lines) << c.bytes;
        close(fd);
    }
}

TEST(MessagePipeTest, ReceivesAgainAfterTheWriterCloses) {
    TempDir dir;
    LinePipe pipe(dir / "naspipe");
    int fd = openWriter(dir / "naspipe");
    writeAll(fd, "first\nfragment");
    // The writer is gone before the first read, but its bytes stay in the FIFO because the pipe
    // object still holds the reading end.
    close(fd);
    drain(pipe);
    EXPECT_TRUE(pipe.isOpen());
    // The unfinished fragment of the gone writer is dropped.
    fd = openWriter(dir / "naspipe");
    writeAll(fd, "second\n");
    drain(pipe);
    close(fd);
    EXPECT_EQ(pipe.lines, (std::vector<std::string>{"first", "second"}));
}

TEST(MessagePipeTest, OverlongLinesAreDropped) {
    TempDir dir;
    LinePipe pipe(dir / "naspipe");
    int fd = openWriter(dir / "naspipe");
    // 4094 characters plus the newline make 4095 bytes, the longest line that still arrives whole.
    std::string longest(4094, 'x');
    writeAll(fd, longest + "\n");
    drain(pipe);
    ASSERT_EQ(pipe.lines.size(), 1u);
    EXPECT_EQ(pipe.lines[0], longest);

    pipe.lines.clear();
    // Of the 5000 characters the first 4095 fill the buffer without a line break and are
    // discarded. The remaining 905 end at the newline and arrive as a line, and "next" shows that
    // the reader is back in step.
    writeAll(fd, std::string(5000, 'y') + "\nnext\n");
    drain(pipe);
    // The part that filled the buffer is lost; the rest arrives on its own.
    EXPECT_EQ(pipe.lines, (std::vector<std::string>{std::string(5000 - 4095, 'y'), "next"}));
    close(fd);
}

TEST(MessagePipeTest, RoutesByExactFirstWord) {
    TempDir dir;
    MessagePipe pipe(dir / "naspipe");
    // The keys are prefixes of one another and the longer one is registered first, so matching by
    // prefix in either direction would pick a wrong recorder.
    Recorder longer, shorter, other;
    pipe.registerHandler("rsync-123", &longer);
    pipe.registerHandler("rsync-12", &shorter);
    pipe.registerHandler("done", &other);

    struct {
        const char* line;
        Recorder* to;
        const char* text;
    } cases[] = {
        {"rsync-12 hello", &shorter, "hello"},
        {"rsync-123 a b", &longer, "a b"},
        {"rsync-123", &longer, "(null)"},
        {"done ", &other, ""},
        {"rsync-1 x", nullptr, nullptr},
        {"rsync-1234 x", nullptr, nullptr},
        {" x", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The recorders outlive the cases, so they are emptied first; otherwise an earlier text
        // would count for the current line.
        for (Recorder* r : {&longer, &shorter, &other}) r->texts.clear();
        pipe.Handler(c.line);
        for (Recorder* r : {&longer, &shorter, &other}) {
            // Where the expected recorder is null this never matches, so the line must reach none
            // of the three.
            if (r == c.to)
                EXPECT_EQ(r->texts, std::vector<std::string>{c.text}) << c.line;
            else
                EXPECT_TRUE(r->texts.empty()) << c.line;
        }
    }

    // The handler now has two keys, and one unregisterHandler call must remove both.
    pipe.registerHandler("again", &shorter);
    pipe.unregisterHandler(&shorter);
    shorter.texts.clear();
    pipe.Handler("rsync-12 x");
    pipe.Handler("again x");
    EXPECT_TRUE(shorter.texts.empty());
}

TEST(MessagePipeTest, SentMessagesReachTheirHandler) {
    TempDir dir;
    std::string path = dir / "naspipe";
    MessagePipe pipe(path);
    Recorder rsync;
    pipe.registerHandler("rsync-77", &rsync);
    // Both messages are sent before anything is read, so they wait in the FIFO together and must
    // still come out as two texts in order.
    EXPECT_TRUE(MessagePipe::SendMsgToNASPipe(path, "rsync-77 progress 40"));
    EXPECT_TRUE(MessagePipe::SendMsgToNASPipe(path, "rsync-77 done"));
    drain(pipe);
    EXPECT_EQ(rsync.texts, (std::vector<std::string>{"progress 40", "done"}));
    // Sending to a path that does not exist must report failure to the caller.
    EXPECT_FALSE(MessagePipe::SendMsgToNASPipe(dir / "missing", "x"));
}

// Every writer opens, writes one line and closes, as the rsync program does
// for each message; a writer that opens while the reader takes its fresh
// descriptor must still be heard (a lost last message held a run's end).
TEST(MessagePipeTest, NoMessageIsLostBetweenWriters) {
    TempDir dir;
    const std::string path = dir / "naspipe";
    MessagePipe pipe(path);
    Recorder rsync;
    pipe.registerHandler("rsync-9", &rsync);
    constexpr int kWriters = 2;
    constexpr int kMessages = 20000;
    std::atomic<int> sent{0};
    // As in the rsync program: a write the reader cannot take fails, not kills.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    // Used as an end signal: the last writer thread closes the writing end, which makes poll
    // report a hang-up on done[0] without a byte being sent.
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kMessages; ++i)
                if (MessagePipe::SendMsgToNASPipe(path, "rsync-9 " + std::to_string(w) + ":" + std::to_string(i)))
                    ++sent;
            if (--running == 0) close(done[1]);
        });
    for (bool writing = true; writing;) {
        // The descriptor is asked for again in each round because handleEvents may have replaced
        // it after a writer closed.
        pollfd fds[2] = {{pipe.getSocket(), POLLIN, 0}, {done[0], POLLIN, 0}};
        ASSERT_GE(poll(fds, 2, -1), 0);
        if (fds[0].revents) pipe.handleEvents();
        writing = fds[1].revents == 0;
    }
    for (std::thread& writer : writers) writer.join();
    close(done[0]);
    sigaction(SIGPIPE, &old, nullptr);
    // What the last writer left is read by now or waits in the FIFO.
    for (pollfd fd{pipe.getSocket(), POLLIN, 0}; poll(&fd, 1, 0) > 0; fd.fd = pipe.getSocket()) pipe.handleEvents();
    // Checking the successful sends first separates a failed send from a message that was sent and
    // then lost.
    EXPECT_EQ(sent.load(), kWriters * kMessages);
    ASSERT_EQ(rsync.texts.size(), static_cast<size_t>(kWriters * kMessages));
    // Each writer's messages in the order it sent them.
    int next[kWriters] = {};
    for (const std::string& text : rsync.texts) {
        // The writer number is read from the first character alone, which holds for up to ten
        // writers. For text "1:7" the expected value is built from next[1], which must be 7 at
        // that point.
        const int w = text[0] - '0';
        ASSERT_EQ(text, std::to_string(w) + ":" + std::to_string(next[w]++));
    }
}
