/*
 * Checks how bytes written to a RedirectOutPipe become processOutput calls, split into lines or
 * passed on as they come. The tests write to the pipe and call handleEvents themselves, so
 * everything runs on one thread without a loop. A false answer from the callback pauses delivery
 * until resume, and the end of output is reported once, after the last data.
 */
#include "libagent/RedirectOutPipe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Recorder : RedirectOutPipeCallback {
    bool processOutput(const void* data, int length) override {
        // Built with the length, so a closing null byte counted in it is kept and compared.
        calls.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return calls.size() <= answers.size() ? answers[calls.size() - 1] : true;
    }
    void pipeGotEOF() override { ++eofs; }
    std::vector<std::string> calls;
    std::vector<bool> answers;  // per call; true beyond them
    int eofs = 0;
};

// Lines are delivered with their null byte included in the length, so the expected text must carry
// it too.
std::string z(const char* text) { return std::string(text) + '\0'; }

void feed(RedirectOutPipe& pipe, const std::string& bytes) {
    ASSERT_EQ(write(pipe.getWriteFd(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    pipe.handleEvents();
}

}  // namespace

TEST(RedirectOutPipeTest, LineModeSplitsAtTheEarliestBreak) {
    // A "\r\n" split over two chunks must not yield an empty line, and "last", which has no break,
    // comes out only at the end.
    struct {
        std::vector<std::string> chunks;
        std::vector<std::string> calls;
    } cases[] = {
        {{"a\nb\n"}, {z("a"), z("b")}},
        {{"a\r\nb\r\n"}, {z("a"), z("b")}},
        {{"a\nb\r"}, {z("a"), z("b")}},
        {{"a\r", "\nb\n"}, {z("a"), z("b")}},
        {{"par", "tial\n"}, {z("partial")}},
        {{"last"}, {z("last")}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        RedirectOutPipe pipe(&rec, true);
        for (const auto& chunk : c.chunks) feed(pipe, chunk);
        pipe.closeWriteHandle();
        pipe.handleEvents();
        EXPECT_EQ(rec.calls, c.calls) << c.chunks[0];
        EXPECT_EQ(rec.eofs, 1);
        EXPECT_EQ(pipe.getReadFd(), -1);
    }
}

TEST(RedirectOutPipeTest, PausedLinesWaitForResume) {
    Recorder rec;
    rec.answers = {false, true, true};
    RedirectOutPipe pipe(&rec, true);
    feed(pipe, "1\n2\n3\n");
    EXPECT_EQ(rec.calls, std::vector<std::string>{z("1")});
    EXPECT_EQ(pipe.getSelectType(), 0);
    pipe.closeWriteHandle();
    pipe.resume();
    EXPECT_EQ(pipe.getSelectType(), 1);
    pipe.handleEvents();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{z("1"), z("2"), z("3")}));
    EXPECT_EQ(rec.eofs, 1);
}

TEST(RedirectOutPipeTest, ChunkModePassesBytesAndEndsOnce) {
    Recorder rec;
    rec.answers = {false, true};
    RedirectOutPipe pipe(&rec, false);
    feed(pipe, "raw\r\nbytes");
    EXPECT_EQ(rec.calls, std::vector<std::string>{"raw\r\nbytes"});
    EXPECT_EQ(pipe.getSelectType(), 0);
    pipe.resume();
    pipe.closeWriteHandle();
    pipe.handleEvents();
    EXPECT_EQ(rec.eofs, 1);
    EXPECT_EQ(pipe.getReadFd(), -1);
    // Handling events after the end must not report it a second time.
    pipe.handleEvents();
    EXPECT_EQ(rec.eofs, 1);
}

TEST(RedirectOutPipeTest, PausedAtTheEndReportsEndAfterResume) {
    Recorder rec;
    rec.answers = {false, true};
    RedirectOutPipe pipe(&rec, true);
    // Written directly rather than through feed, so data and end are both in the pipe before the
    // first handleEvents.
    ASSERT_EQ(write(pipe.getWriteFd(), "a\nb", 3), 3);
    pipe.closeWriteHandle();
    pipe.handleEvents();  // data
    EXPECT_EQ(rec.calls, std::vector<std::string>{z("a")});
    pipe.resume();
    pipe.handleEvents();  // end of output: the last line, then the end
    EXPECT_EQ(rec.calls, (std::vector<std::string>{z("a"), z("b")}));
    EXPECT_EQ(rec.eofs, 1);
}
