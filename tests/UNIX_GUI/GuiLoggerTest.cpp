/*
 * Checks the tray's file logger through the log file it leaves on disk. The logger is one
 * process-wide object, so the fixture sets it up afresh around each test: it creates the data
 * folder first, and afterwards closes the file and puts the level back. A test sets the level,
 * opens the file with setWriteToFile(), writes, then reads the result back with lines() or looks
 * at sizes and permissions. The cases cover level filtering, line format, rotation at a size
 * limit, file mode and concurrent writers.
 */
#include "UNIX_GUI/tray/GuiLogger.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

class GuiLoggerTest : public ::testing::Test {
protected:
    // Neither an ofstream nor a QFile creates missing directories, so the folder has to exist
    // before the first open.
    void SetUp() override { std::filesystem::create_directories(folders.dataLocation()); }
    // The singleton outlives the fixture, so an open file or a raised level would otherwise carry
    // over into the next test.
    void TearDown() override {
        logger().closeLogFile();
        logger().m_logLevel = 1;
    }
    static GuiLogger& logger() { return GuiLogger::GetInstance(); }
    std::string logPath() const { return folders.dataLocation() + "/trayicon.txt"; }
    // A file that can't be opened yields an empty list, so callers can't tell a missing log from
    // an empty one. Skipping empty parts drops the piece after the final newline.
    QStringList lines() const {
        QFile file(QString::fromStdString(logPath()));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // The stream is flushed and closed when it goes out of scope, so the full size is on disk on
    // return.
    void writeSized(const std::string& path, size_t size) const {
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, 'x');
    }
    TrayTestFolders folders;
};

TEST_F(GuiLoggerTest, LevelDecidesWhichPrioritiesAreWritten) {
    struct Case {
        int level;
        GuiLogger::LogPriority priority;
        bool written;
    } cases[] = {
        {3, GuiLogger::LogPriorityDebug, false},  {3, GuiLogger::LogPriorityWarning, true},
        {3, GuiLogger::LogPriorityInfo, true},    {0, GuiLogger::LogPriorityError, false},
        {0, GuiLogger::LogPriorityTrace, false},  {5, GuiLogger::LogPriorityTrace, true},
        {5, GuiLogger::LogPriorityError, true},   {1, GuiLogger::LogPriorityWarning, false},
    };
    logger().setWriteToFile();
    // The file stays open across the cases and keeps growing, so the count is a running total: it
    // ends at 4, and a filtered case must leave it unchanged.
    int expected = 0;
    for (const auto& c : cases) {
        logger().m_logLevel = c.level;
        logger().write(c.priority, "a.cpp", "1", "f", QString("level %1").arg(c.level));
        if (c.written) ++expected;
        EXPECT_EQ(lines().size(), expected) << "level " << c.level << " priority " << c.priority;
    }
}

TEST_F(GuiLoggerTest, LineCarriesDateSourceFunctionAndEnumeratorName) {
    logger().m_logLevel = 3;
    logger().setWriteToFile();
    logger().write(GuiLogger::LogPriorityWarning, "/src/tray/Conn.cpp", "42", "poll", "no answer");
    // 0 matches no enumerator name, so the line is still written but with empty brackets.
    logger().write(static_cast<GuiLogger::LogPriority>(0), "b.cpp", "7", "g", "unnamed");
    const QStringList written = lines();
    ASSERT_EQ(written.size(), 2);
    // The time varies from run to run, so only its shape is matched, for example "03-14 09:26:53
    // "; endsWith() checks the fixed remainder.
    const QRegularExpression date("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    EXPECT_TRUE(date.match(written[0]).hasMatch()) << written[0].toStdString();
    EXPECT_TRUE(written[0].endsWith("/src/tray/Conn.cpp(L42) poll() [LogPriorityWarning]: no answer"))
        << written[0].toStdString();
    EXPECT_TRUE(written[1].endsWith("b.cpp(L7) g() []: unnamed")) << written[1].toStdString();
}

TEST_F(GuiLoggerTest, NothingIsWrittenWithoutFileOrAfterClosing) {
    logger().m_logLevel = 5;
    logger().write(GuiLogger::LogPriorityError, "a.cpp", "1", "f", "before");
    EXPECT_FALSE(std::filesystem::exists(logPath()));
    logger().setWriteToFile();
    logger().closeLogFile();
    logger().write(GuiLogger::LogPriorityError, "a.cpp", "1", "f", "after");
    EXPECT_TRUE(lines().isEmpty());
}

TEST_F(GuiLoggerTest, FileOneByteOverTheLimitIsMovedAsideAtStart) {
    // The limit is 10 * 1024 * 1024 = 10485760 bytes, and this is one more. The 5-byte .old file
    // shows that an earlier one is replaced: its size must become 10485761.
    writeSized(logPath(), 10485761);
    writeSized(logPath() + ".old", 5);
    logger().m_logLevel = 1;
    logger().setWriteToFile();
    EXPECT_EQ(std::filesystem::file_size(logPath() + ".old"), 10485761u);
    logger().write(GuiLogger::LogPriorityError, "a.cpp", "1", "f", "fresh");
    const QStringList written = lines();
    ASSERT_EQ(written.size(), 1);
    EXPECT_TRUE(written[0].endsWith("fresh"));
}

TEST_F(GuiLoggerTest, FileAtTheLimitIsAppendedAndTheFirstLineRotatesIt) {
    // Exactly at the limit is not over it, so opening keeps the file. The first line then takes it
    // past the limit, and rotation follows the write: .old holds that line, and the new log is
    // empty until the next one.
    writeSized(logPath(), 10485760);
    logger().m_logLevel = 1;
    logger().setWriteToFile();
    EXPECT_FALSE(std::filesystem::exists(logPath() + ".old"));
    logger().write(GuiLogger::LogPriorityError, "a.cpp", "1", "f", "over");
    EXPECT_GT(std::filesystem::file_size(logPath() + ".old"), 10485760u);
    EXPECT_EQ(std::filesystem::file_size(logPath()), 0u);
    logger().write(GuiLogger::LogPriorityError, "a.cpp", "2", "f", "next");
    EXPECT_EQ(lines().size(), 1);
}

TEST_F(GuiLoggerTest, FileIsPrivateToItsOwner) {
    logger().setWriteToFile();
    logger().write(GuiLogger::LogPriorityError, "a.cpp", "1", "f", "x");
    const auto perms = std::filesystem::status(logPath()).permissions();
    // Masking with perms::all leaves the nine permission bits, which must equal 0600.
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(GuiLoggerTest, FourThreadsLoseNoLine) {
    logger().m_logLevel = 5;
    logger().setWriteToFile();
    const int perThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                GuiLogger::GetInstance().write(GuiLogger::LogPriorityInfo, "t.cpp", QString::number(t), "run",
                                               QString("line %1 of %2").arg(i).arg(t));
        });
    // All writers must finish before the file is read. The order of lines between threads is not
    // fixed, so only the total of 4 * 500 = 2000 and the intact tag in each line are checked.
    for (auto& thread : threads) thread.join();
    const QStringList written = lines();
    ASSERT_EQ(written.size(), 4 * perThread);
    for (const auto& line : written) EXPECT_TRUE(line.contains("[LogPriorityInfo]: line ")) << line.toStdString();
}

}  // namespace
