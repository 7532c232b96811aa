// Whether the reader has heard the portal since a mark: only a read that
// waits the whole time, with none returned since, is silence.
#include "common/Exception.h"
#include "fileSync/HeardInputStream.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Two reads of one byte; during each, the test's hook runs as if the
// reader were still waiting for the portal.
class HookedStream : public InputStream {
public:
    std::function<void()> duringRead = [] {};
    int read(char* buffer, int) override {
        duringRead();
        buffer[0] = 'x';
        return 1;
    }
    void close() override {}
    bool eof() override { return false; }
};

// Moments of two reads in order: before the first, during it, between the
// two, during the second.
enum Moment { Before, DuringFirst, Between, DuringSecond };

}  // namespace

TEST(HeardInputStreamTest, SilentOnlyWhileOneReadWaitsSinceTheMark) {
    const struct {
        Moment mark;
        Moment check;
        bool silent;
    } cases[] = {
        {DuringFirst, DuringFirst, true},     // still the same wait
        {Before, DuringFirst, true},          // the wait began after the mark
        {Between, DuringSecond, true},
        {DuringFirst, Between, false},        // the read returned: heard
        {DuringFirst, DuringSecond, false},   // a later wait, after hearing
        {Before, DuringSecond, false},
        {Before, Before, false},              // no read under way: busy, not waiting
        {Between, Between, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mark) + " -> " + std::to_string(c.check));
        HookedStream inner;
        HeardInputStream heard;
        heard.bind(&inner);
        uint64_t mark = 0;
        bool checked = false;
        bool silent = false;
        auto at = [&](Moment now) {
            if (now == c.mark) mark = heard.mark();
            if (now == c.check) {
                silent = heard.silentSince(mark);
                checked = true;
            }
        };
        Moment during = DuringFirst;
        inner.duringRead = [&] { at(during); };
        char byte;
        at(Before);
        ASSERT_EQ(1, heard.read(&byte, 1));
        at(Between);
        during = DuringSecond;
        ASSERT_EQ(1, heard.read(&byte, 1));
        ASSERT_TRUE(checked);
        EXPECT_EQ(c.silent, silent);
    }
}

TEST(HeardInputStreamTest, AReadThatThrowsIsOverAllTheSame) {
    HookedStream inner;
    inner.duringRead = [] { throw IOException("Connection failure"); };
    HeardInputStream heard;
    heard.bind(&inner);
    const uint64_t mark = heard.mark();
    char byte;
    EXPECT_THROW(heard.read(&byte, 1), IOException);
    EXPECT_FALSE(heard.silentSince(mark)) << "left waiting by the failed read";
    const uint64_t next = heard.mark();
    bool silent = false;
    inner.duringRead = [&] { silent = heard.silentSince(next); };
    EXPECT_EQ(1, heard.read(&byte, 1));
    EXPECT_TRUE(silent);
}
