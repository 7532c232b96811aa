/*
 * Checks the trace: which levels pass, how a line is built and cut, what the event-log hook
 * receives, and how the output file rotates. The trace keeps its settings in globals, so the
 * fixture sets them before each test. Tests that write to stderr read it back through
 * StderrCapture. Tests that redirect the output run in a forked child through inChild, report the
 * failed step as an exit code, and leave the parent to inspect the files. The signal tests use the
 * separate formatter DlogSignalSafe, which has limits of its own.
 */
#include "common/Dlog.h"

#include "tests/common/StderrCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

namespace sample {
struct DeviceCache {};
}  // namespace sample

std::vector<std::pair<int, std::string>> gHooked;
void recordHook(int code, const char* text) { gHooked.emplace_back(code, text); }

// Runs fn in a child process, whose descriptors the trace may move freely;
// answers fn's result as the exit status (-1 when it did not exit).
int inChild(const std::function<int()>& fn) {
    // Empties the buffers before fork; otherwise the child would hold a copy of pending text and
    // could write it a second time.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    // _exit ends the child without running the parent's exit handlers or static destructors. The
    // status keeps 8 bits, so fn has to answer 0 to 255.
    if (pid == 0) _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A trace line with its time stamp: "yy-mm-dd hh:mm:ss Word: message".
bool isStampedLine(const std::string& line) {
    // A 0 in the shape stands for a digit and the other characters for themselves. The stamp is 18
    // characters, and the level word with its colon and blank takes 7 more.
    const char shape[] = "00-00-00 00:00:00 ";
    const size_t stamp = sizeof shape - 1;
    if (line.size() < stamp + 7) return false;
    for (size_t i = 0; i < stamp; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    std::string word = line.substr(stamp, 7);
    return word == "Error: " || word == "Warn : " || word == "Info : " || word == "Debug: ";
}

class DlogTest : public ::testing::Test {
protected:
    void SetUp() override {
        gDLevel = DLOG_DEBUG;
        timeStamp = 0;
        autoFlush = 0;
        gMaxFileSize = 0xA00000;
        registerLoggerFunc(nullptr);
        gHooked.clear();
    }
    void TearDown() override {
        gDLevel = DLOG_DEBUG;
        timeStamp = 1;
        gMaxFileSize = 0xA00000;
        registerLoggerFunc(nullptr);
    }
};

// The rows agree with an unsigned comparison against the whole word: level 5 fails against 4 but
// passes against 0x804, which is 2052, and -1 turns into a huge number and fails.
TEST_F(DlogTest, LevelWordDecidesWhatPasses) {
    struct Case {
        uint32_t word;
        int level;
        bool written;
    } cases[] = {
        {3, DLOG_DEBUG, false}, {3, DLOG_INFO, true},     {3, DLOG_ERROR, true},
        {0x804, DLOG_ERROR, true}, {0x804, DLOG_DEBUG, true}, {0, DLOG_NONE, true},
        {0, DLOG_ERROR, false}, {4, 5, false},            {0x804, 5, true},
        {0x804, -1, false},
    };
    for (const Case& c : cases) {
        gDLevel = c.word;
        StderrCapture capture;
        int n = DlogFunc(c.level, "probe");
        std::string out = capture.text();
        EXPECT_EQ(c.written, !out.empty()) << c.word << " " << c.level;
        EXPECT_EQ(static_cast<int>(out.size()), n) << c.word << " " << c.level;
    }
}

TEST_F(DlogTest, LineFormatWithoutTimeStamp) {
    struct Case {
        int level;
        const char* expected;
    } cases[] = {
        {DLOG_NONE, "plain 7\n"},        {DLOG_ERROR, "Error: plain 7\n"},
        {DLOG_WARNING, "Warn : plain 7\n"}, {DLOG_INFO, "Info : plain 7\n"},
        {DLOG_DEBUG, "Debug: plain 7\n"}, {9, ": plain 7\n"},
    };
    // All bits set lets level 9 through; it has no name, so its line starts with a bare colon,
    // while level 0 gets no prefix at all.
    gDLevel = 0xFFFFFFFF;
    for (const Case& c : cases) {
        StderrCapture capture;
        DlogFunc(c.level, "plain %d", 7);
        EXPECT_EQ(c.expected, capture.text()) << c.level;
    }
}

TEST_F(DlogTest, TimeStampStartsTheLine) {
    timeStamp = 1;
    StderrCapture capture;
    DlogFunc(DLOG_WARNING, "stamped");
    std::string out = capture.text();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ('\n', out.back());
    std::string line = out.substr(0, out.size() - 1);
    EXPECT_TRUE(isStampedLine(line)) << line;
    EXPECT_NE(std::string::npos, line.find(" Warn : stamped"));
}

// Control bytes become blanks, except tab, carriage return and line feed; 0x7f and bytes above it
// stay. The cut at 400 counts the message alone, not the prefix or the newline. The first message
// is written as two literals because "\x01b" would be read as one hexadecimal escape.
TEST_F(DlogTest, BodyIsCleanedAndCut) {
    struct Case {
        std::string message;
        std::string expected;
    } cases[] = {
        {"a\x01" "b", "a b"},
        {"tab\there", "tab\there"},
        {"cr\rlf\nend", "cr\rlf\nend"},
        {"esc\x1b[0m", "esc [0m"},
        {"high\x7f\xc3\xa9", "high\x7f\xc3\xa9"},
        {std::string(1000, 'x'), std::string(400, 'x')},
        {"ends with lf\n", "ends with lf\n"},  // the trace adds its own: an empty line follows
    };
    for (const Case& c : cases) {
        StderrCapture capture;
        DlogFunc(DLOG_INFO, "%s", c.message.c_str());
        EXPECT_EQ("Info : " + c.expected + "\n", capture.text());
    }
}

// The hook gets the text without stamp and newline, even with stamps on. Codes are 10000 plus the
// level, and level 12 shares 10004 with debug. A filtered line does not reach the hook.
TEST_F(DlogTest, HookGetsCodeAndBodyButNotLevelZero) {
    registerLoggerFunc(recordHook);
    timeStamp = 1;
    gDLevel = 0xFFFFFFFF;
    StderrCapture capture;
    DlogFunc(DLOG_NONE, "not for the event log");
    DlogFunc(DLOG_ERROR, "disk %s", "full");
    DlogFunc(DLOG_INFO, "started");
    DlogFunc(12, "odd level");
    gDLevel = DLOG_WARNING;
    DlogFunc(DLOG_DEBUG, "filtered out");
    capture.text();
    std::vector<std::pair<int, std::string>> expected = {
        {10001, "Error: disk full"}, {10003, "Info : started"}, {10004, ": odd level"}};
    EXPECT_EQ(expected, gHooked);
}

// Setting a value above 4 adds the bit 4: 8 becomes 0xC and 0x800 becomes 0x804, while 0x805
// already has the bit and stays.
TEST_F(DlogTest, LevelSettingAndTables) {
    struct Case {
        unsigned in;
        uint32_t stored;
    } cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, 4}, {8, 0xC}, {0x800, 0x804}, {0x805, 0x805}};
    for (const Case& c : cases) {
        internalSetDebugLevel(c.in);
        EXPECT_EQ(c.stored, gDLevel.load()) << c.in;
    }
    EXPECT_STREQ("Warn ", DlogLevel2STR(DLOG_WARNING));
    EXPECT_STREQ("", DlogLevel2STR(static_cast<DLogLevel>(7)));
    EXPECT_EQ(10002, DlogLevel2LoggerLogCode(DLOG_WARNING));
    EXPECT_EQ(0, DlogLevel2LoggerLogCode(DLOG_NONE));
    EXPECT_EQ(10004, DlogLevel2LoggerLogCode(static_cast<DLogLevel>(7)));

    const DBGLevelName* table = nullptr;
    int count = 0;
    getDbgLevelNames(&table, &count);
    ASSERT_EQ(31, count);
    EXPECT_STREQ("none", table[0].name);
    EXPECT_STREQ("http", table[10].name);
    EXPECT_STREQ("dns", table[11].name);
    EXPECT_EQ(0x20000000u, table[30].value);
}

TEST_F(DlogTest, NamesAndNumbersAddToAMask) {
    struct Case {
        const char* text;
        int rc;
        unsigned added;
    } cases[] = {
        {"0x800", 0, 0x800}, {"BACKUP", 0, 0x800}, {"backup", 0, 0x800}, {"2048", 0, 0x800},
        {"010", 0, 8},       {"kolp_data", 0, 0x8000}, {"Warning", 0, 2}, {"", 0, 0},
        {"nosuch", 1, 0},    {"12abc", 1, 0},
    };
    for (const Case& c : cases) {
        // The mask starts with a bit of its own, which shows that values are added and not
        // assigned: "010" is read as octal 8 and gives 0x1008. On failure the mask stays at
        // 0x1000.
        unsigned mask = 0x1000;
        EXPECT_EQ(c.rc, addDbgVal(c.text, &mask)) << c.text;
        EXPECT_EQ(0x1000u | c.added, mask) << c.text;
    }
    int value = -1;
    EXPECT_EQ(0, dbgNameToLevel("Cloud_Extender", &value));
    EXPECT_EQ(0x2000000, value);
    EXPECT_EQ(1, dbgNameToLevel("cloud", &value));
}

TEST_F(DlogTest, SelfTestLeavesLevel28) {
    int rc = inChild([] {
        TempDir dir;
        if (setOutFile((dir / "self.log").c_str()) != 1) return 10;
        unsigned mask = 0;
        // The name "test" runs the self-test instead of adding a bit: it succeeds, leaves the mask
        // at 0 and changes the level, which is why it runs in a child.
        if (addDbgVal("test", &mask) != 0 || mask != 0) return 11;
        if (gDLevel != 28) return 12;
        // The trace may still sit in the stdout buffer, and reading the file would then miss its
        // end.
        fflush(stdout);
        std::ifstream in(dir / "self.log");
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        if (text.find("i: 24\tDebug Level: 28\n") == std::string::npos) return 13;
        if (text.find("Assertion: \"1 < 0\" failed on DebugLog:411 DLogTest") ==
            std::string::npos)
            return 14;
        return text.find("Default stack:\n") == std::string::npos ? 15 : 0;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(DlogTest, ClassFuncNamesTheClass) {
    // typeid gives a mangled name, which class_func turns into the readable one. The joined text
    // is cut at 99 characters, and a name that cannot be turned is used as it is.
    EXPECT_STREQ("(anonymous namespace)::sample::DeviceCache::update",
                 class_func(typeid(sample::DeviceCache).name(), "update"));
    std::string longName(150, 'f');
    std::string cut = class_func(typeid(sample::DeviceCache).name(), longName.c_str());
    EXPECT_EQ(99u, cut.size());
    EXPECT_STREQ("notmangled!::f", class_func("notmangled!", "f"));
}

TEST_F(DlogTest, AssertionWritesLineAndStack) {
    StderrCapture capture;
    // This line must stay directly above the assertion, since the expected text names the line
    // that follows.
    int line = __LINE__ + 1;
    ZV_ASSERT(1 + 1 == 3);
    ZV_ASSERT(2 == 2);
    std::string out = capture.text();
    std::string expected = "Error: Assertion: \"1 + 1 == 3\" failed on " + std::string(__FILE__) +
                           ":" + std::to_string(line) + " TestBody\n\nDefault stack:\n";
    EXPECT_EQ(0u, out.find(expected)) << out;
    // First and last match are the same place, so the condition that holds has written nothing.
    EXPECT_EQ(1u, out.rfind("Assertion") == out.find("Assertion"));
}

// Flags and widths are accepted but have no effect: "%05d" of 12 gives 12. Output is cut at 512
// bytes: 7 for "Info : ", 504 letters and the newline. -2147483649 lies one below the range of a
// 32-bit int, so a long cut to int would show.
TEST_F(DlogTest, SignalSafeFormatter) {
    struct Case {
        std::function<int()> write;
        std::string expected;
    } cases[] = {
        {[] { return DlogSignalSafe(DLOG_DEBUG, "%s:%d %s %s", "LinuxSig", 42, "printStack", "/r/x"); },
         "Debug: LinuxSig:42 printStack /r/x\n"},
        {[] { return DlogSignalSafe(DLOG_NONE, "*** SIGNAL %d ***", 11); }, "*** SIGNAL 11 ***\n"},
        {[] { return DlogSignalSafe(DLOG_ERROR, "%d %ld %lld %u %lu %x", -7, -2147483649L,
                                    -9223372036854775807LL - 1, 4294967295u, 18446744073709551615ul,
                                    0xbeefu); },
         "Error: -7 -2147483649 -9223372036854775808 4294967295 18446744073709551615 beef\n"},
        {[] {
             // volatile hides from the compiler that the argument is null.
             const char* volatile none = nullptr;
             return DlogSignalSafe(DLOG_WARNING, "%05d|%-3s|%c|100%%|%s", 12, "ab", 'z', none);
         },
         "Warn : 12|ab|z|100%|(null)\n"},
        {[] { return DlogSignalSafe(DLOG_INFO, "%p", reinterpret_cast<void*>(0x1f)); },
         "Info : 0x1f\n"},
        {[] { return DlogSignalSafe(DLOG_INFO, "%s", std::string(600, 'y').c_str()); },
         "Info : " + std::string(504, 'y') + "\n"},
    };
    for (const Case& c : cases) {
        StderrCapture capture;
        int n = c.write();
        EXPECT_EQ(c.expected, capture.text());
        EXPECT_EQ(static_cast<int>(c.expected.size()), n);
    }
    gDLevel = DLOG_ERROR;
    StderrCapture capture;
    EXPECT_EQ(0, DlogSignalSafe(DLOG_DEBUG, "filtered"));
    EXPECT_EQ("", capture.text());
}

void traceFromHandler(int signo) {
    DlogSignalSafe(DLOG_ERROR, "*** SIGNAL %d ***", signo);
    stack_trace();
}

TEST_F(DlogTest, SignalHandlerTraceReachesTheLog) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = traceFromHandler;
    ASSERT_EQ(0, sigaction(SIGUSR2, &action, &previous));
    StderrCapture capture;
    // raise returns after the handler has run in this thread, so the capture then holds the whole
    // trace.
    raise(SIGUSR2);
    std::string out = capture.text();
    sigaction(SIGUSR2, &previous, nullptr);
    std::string expected = "Error: *** SIGNAL " + std::to_string(SIGUSR2) + " ***\nDefault stack:\n";
    EXPECT_EQ(0u, out.find(expected)) << out;
    // One symbolised frame per line follows.
    EXPECT_NE(std::string::npos, out.find(")[0x", expected.size())) << out;
}

TEST_F(DlogTest, WritingPastTheLimitRotatesIntoOld) {
    TempDir dir;
    const std::string log = dir / "agent.log";
    int rc = inChild([&] {
        timeStamp = 1;
        // The setter counts in MiB, too coarse for this test, so the limit is then set directly.
        setMaxOutFileSize(1);
        if (gMaxFileSize != (1u << 20)) return 10;
        gMaxFileSize = 4096;
        if (setOutFile(log.c_str()) != 1) return 11;
        // A line is 34 bytes: stamp 18, level word 7, text 8, newline. The 121st line reaches 4114
        // bytes and passes the limit; the other 79 fit the new file, so there is one rotation and
        // nothing is lost.
        for (int i = 0; i < 200; ++i) DlogFunc(i % 2 ? DLOG_INFO : DLOG_WARNING, "line %03d", i);
        return 0;
    });
    ASSERT_EQ(0, rc);
    std::vector<std::string> old = readLines(log + ".old");
    std::vector<std::string> current = readLines(log);
    ASSERT_FALSE(old.empty());
    ASSERT_FALSE(current.empty());
    // The old file went just past the limit (one rotation, lines of 34
    // bytes); no line is lost or split.
    struct stat st;
    ASSERT_EQ(0, stat((log + ".old").c_str(), &st));
    EXPECT_GT(st.st_size, 4096);
    EXPECT_LE(st.st_size, 4096 + 34);
    std::vector<std::string> all = old;
    all.insert(all.end(), current.begin(), current.end());
    ASSERT_EQ(200u, all.size());
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(isStampedLine(all[i])) << all[i];
        char tail[32];
        snprintf(tail, sizeof tail, "%s: line %03d", i % 2 ? "Info " : "Warn ", i);
        EXPECT_NE(std::string::npos, all[i].find(tail)) << all[i];
    }
}

TEST_F(DlogTest, ThreadsRotatingTogetherKeepLinesWhole) {
    TempDir dir;
    const std::string log = dir / "busy.log";
    int rc = inChild([&] {
        timeStamp = 1;
        gMaxFileSize = 8192;
        if (setOutFile(log.c_str()) != 1) return 10;
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < 500; ++i) DlogFunc(DLOG_INFO, "thread %d line %03d", t, i);
            });
        for (std::thread& w : writers) w.join();
        return 0;
    });
    ASSERT_EQ(0, rc);
    std::vector<std::string> lines = readLines(log + ".old");
    std::vector<std::string> current = readLines(log);
    ASSERT_FALSE(lines.empty());
    lines.insert(lines.end(), current.begin(), current.end());
    // The four threads write 2000 lines of 43 bytes, 86000 bytes in total, so later rotations have
    // replaced earlier old files. Lines are therefore checked for shape and length, not counted.
    for (const std::string& line : lines) {
        EXPECT_TRUE(isStampedLine(line)) << line;
        EXPECT_EQ(42u, line.size()) << line;  // stamp, "Info : ", "thread t line nnn"
    }
    struct stat st;
    ASSERT_EQ(0, stat(log.c_str(), &st));
    // Leaves room for one line from each thread past the limit: 8192 + 172 = 8364.
    EXPECT_LE(st.st_size, 8192 + 4 * 43);
}

TEST_F(DlogTest, OpeningRotatesOnlyAFullFile) {
    TempDir dir;
    int rc = inChild([&] {
        gMaxFileSize = 100;
        dir.writeFile("small.log", "kept\n");
        // With its newline this file is 101 bytes, past the limit of 100, so opening it moves it
        // over the older .old file; small.log with its 5 bytes is appended to.
        dir.writeFile("full.log", std::string(100, 'o') + "\n");
        dir.writeFile("full.log.old", "older\n");
        if (setOutFile((dir / "small.log").c_str()) != 1) return 10;
        DlogFunc(DLOG_ERROR, "appended");
        if (setOutFile((dir / "full.log").c_str()) != 1) return 11;
        DlogFunc(DLOG_ERROR, "fresh");
        // A file that cannot be opened leaves the output where it was.
        if (setOutFile((dir / "missing/x.log").c_str()) != 0) return 12;
        // 120 letters are a valid file name on Linux, where the limit is 255, so the refusal comes
        // from setOutFile and not from the file system.
        if (setOutFile((dir / std::string(120, 'n')).c_str()) != 0 || errno != ENAMETOOLONG)
            return 13;
        DlogFunc(DLOG_ERROR, "still here");
        return setOutFile(nullptr) == 1 ? 0 : 14;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ("kept\nError: appended\n", dir.readFile("small.log"));
    EXPECT_EQ(std::string(100, 'o') + "\n", dir.readFile("full.log.old"));
    EXPECT_EQ("Error: fresh\nError: still here\n", dir.readFile("full.log"));
    struct stat st;
    EXPECT_NE(0, stat((dir / "missing").c_str(), &st));
}

TEST_F(DlogTest, ConsoleAgainAfterTheFile) {
    TempDir dir;
    int rc = inChild([&] {
        // Stands in for the console: the child's stdout goes to a file that the parent can read.
        // inChild ends with _exit, which flushes no buffer, so the text found there was already
        // written out by the trace.
        int console = open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (console < 0 || dup2(console, STDOUT_FILENO) < 0) return 10;
        close(console);
        if (setOutFile((dir / "file.log").c_str()) != 1) return 11;
        DlogFunc(DLOG_INFO, "to file");
        if (setOutFile(nullptr) != 1) return 12;
        DlogFunc(DLOG_INFO, "to console");
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ("Info : to file\n", dir.readFile("file.log"));
    EXPECT_EQ("Info : to console\n", dir.readFile("console"));
}

TEST_F(DlogTest, LengthOfFile) {
    TempDir dir;
    dir.writeFile("five", "12345");
    EXPECT_EQ(5u, lengthOfFile((dir / "five").c_str()));
    EXPECT_EQ(0u, lengthOfFile((dir / "absent").c_str()));
}

}  // namespace
