/*
 * Checks the tray's helpers for text and widgets: byte counts, durations, dates, weekday names,
 * path forms, random strings, shortened labels and widget properties. Many tests feed a table of
 * inputs to one helper and compare the result as std::string, so that a failure prints readable
 * text. The label tests share one wrapping label, which a test must size before it calls the
 * helper, because the size in font metrics decides what fits. Full texts that did not fit are
 * expected in the tooltip.
 */
#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/TimeFormat.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLabel>

#include <set>

namespace {

class FormatTest : public ::testing::Test {
protected:
    TrayTestFolders folders;
};

TEST_F(FormatTest, ShrinkBytesString) {
    // 1536 KB divided by 1024 gives 1.5 MB, and 3221225472 bytes take three such steps to 3 GB. A
    // value below 1024 stays as it is, and so does one in TB, the largest unit here. Units must
    // match exactly: " bytes" with its leading space is known, "bytes" and "kb" are refused. A
    // refused unit or number returns false and leaves both strings untouched.
    struct Case {
        const char* value;
        const char* unit;
        int decimals;
        bool ok;
        const char* wantValue;
        const char* wantUnit;
    } cases[] = {
        {"1536", "KB", 2, true, "1.5", "MB"},
        {"2048", " bytes", 2, true, "2", "KB"},
        {"512", " bytes", 1, true, "512", " bytes"},
        {"1048576", "TB", 0, true, "1048576", "TB"},
        {"3221225472", " bytes", 2, true, "3", "GB"},
        {"1572864", "Kbps", 1, true, "1.5", "Gbps"},
        {"1000", "bps", 2, true, "1000", "bps"},
        {"1,5", "KB", 2, false, "1,5", "KB"},
        {"abc", "KB", 2, false, "abc", "KB"},
        {"2048", "kb", 2, false, "2048", "kb"},
        {"2048", "bytes", 2, false, "2048", "bytes"},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case, because the helper rewrites both strings in place.
        QString value = c.value;
        QString unit = c.unit;
        EXPECT_EQ(AgentUtils::shrinkBytesString(value, unit, c.decimals), c.ok) << c.value << c.unit;
        EXPECT_EQ(value.toStdString(), c.wantValue) << c.value << c.unit;
        EXPECT_EQ(unit.toStdString(), c.wantUnit) << c.value << c.unit;
    }
}

TEST_F(FormatTest, FormatTime) {
    // At most the two largest units are shown: 90061 is 86400 + 3600 + 60 + 1, of which the day
    // and the hour remain. Without seconds the minutes are counted one up, so 59 gives "1 minute"
    // and 60 gives "2 minutes". Text that is no number then reads like 0, and a negative value
    // gives an empty string either way.
    struct Case {
        const char* seconds;
        bool showSeconds;
        const char* want;
    } cases[] = {
        {"90061", true, "1 day, 1 hour"},  {"3661", true, "1 hour, 1 minute"},
        {"61", true, "1 minute, 1 second"}, {"0", true, ""},
        {"0", false, "1 minute"},          {"59", false, "1 minute"},
        {"60", false, "2 minutes"},        {"1209600", false, "2 weeks"},
        {"-1", true, ""},                  {"-1", false, ""},
        {"30", true, "30 seconds"},        {"694800", true, "1 week, 1 day"},
        {"7200", true, "2 hours"},         {"x", false, "1 minute"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeFormat::FormatTime(c.seconds, c.showSeconds).toStdString(), c.want)
            << c.seconds << " " << c.showSeconds;
}

// An age counts what has passed: seconds after a run are not "1 minute".
TEST_F(FormatTest, FormatAge) {
    // Minutes are rounded down here, so 119 is still "1 minute", where FormatTime without seconds
    // would count one up. Zero, negative values and text that is no number give an empty string.
    const struct {
        const char* seconds;
        const char* want;
    } cases[] = {
        {"1", "Less than a minute"}, {"59", "Less than a minute"}, {"60", "1 minute"},
        {"119", "1 minute"},         {"120", "2 minutes"},         {"3600", "1 hour"},
        {"3661", "1 hour, 1 minute"}, {"90000", "1 day, 1 hour"},  {"0", ""},
        {"-5", ""},                  {"x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TimeFormat::FormatAge(c.seconds).toStdString(), c.want) << c.seconds;
}

TEST_F(FormatTest, FormatElapsedTime) {
    EXPECT_EQ(TimeFormat::FormatElapsedTime("3723").toStdString(), "Elapsed Time:01:02:03");
    // 363600 is 101 times 3600: the hours run past 24 and past two digits instead of turning into
    // days.
    EXPECT_EQ(TimeFormat::FormatElapsedTime("363600").toStdString(), "Elapsed Time:101:00:00");
    EXPECT_EQ(TimeFormat::FormatElapsedTime("none").toStdString(), "Elapsed Time:00:00:00");
}

TEST_F(FormatTest, FormatDate) {
    EXPECT_TRUE(TimeFormat::FormatDate("0").isEmpty());
    EXPECT_TRUE(TimeFormat::FormatDate("").isEmpty());
    // The expected text is built with the same locale format, so the result does not depend on the
    // machine's language or time zone.
    EXPECT_EQ(TimeFormat::FormatDate("1700000000"),
              QDateTime::fromSecsSinceEpoch(1700000000).toString(Qt::SystemLocaleShortDate));
}

TEST_F(FormatTest, DaysOfWeek) {
    // Day 0 is Sunday; numbers on either side of 0 to 6 give "Undefined".
    const char* names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    for (int day = 0; day < 7; ++day) EXPECT_EQ(AgentUtils::DayOfWeekToString(day).toStdString(), names[day]);
    EXPECT_EQ(AgentUtils::DayOfWeekToString(7).toStdString(), "Undefined");
    EXPECT_EQ(AgentUtils::DayOfWeekToString(-1).toStdString(), "Undefined");
}

TEST_F(FormatTest, PathForms) {
    EXPECT_EQ(AgentUtils::nativePathToBackend("/Users/a/b").toStdString(), "root\\Users\\a\\b");
    EXPECT_EQ(AgentUtils::backendPathToNative("root\\Users\\a").toStdString(), "/Users/a");
    // The first component is dropped whatever its name, so "home" vanishes just as "root" does.
    EXPECT_EQ(AgentUtils::backendPathToNative("home\\x").toStdString(), "/x");
    EXPECT_EQ(AgentUtils::backendPathToNative(AgentUtils::nativePathToBackend("/a b/c")).toStdString(), "/a b/c");
}

TEST_F(FormatTest, RandomStringsUseTheAlphabetAndDifferBetweenCalls) {
    const QString first = AgentUtils::createRandomString(32);
    ASSERT_EQ(first.length(), 32);
    // isLetter() also accepts letters outside ASCII, so the bound of 128 is what restricts the
    // alphabet.
    for (QChar c : first) EXPECT_TRUE(c.isDigit() || (c.isLetter() && c.unicode() < 128)) << c.unicode();
    std::set<QString> seen;
    // A repeated string would not enter the set a second time and would leave its size below 20.
    for (int i = 0; i < 20; ++i) seen.insert(AgentUtils::createRandomString(32));
    EXPECT_EQ(seen.size(), 20u);
}

class ElideTest : public FormatTest {
protected:
    void SetUp() override { label.setWordWrap(true); }
    // Makes the label as wide as the sample in the label's own font and as high as the given
    // lines, so that the tests do not depend on which font is installed.
    void sizeForLines(const QString& sample, int lines) {
        const QFontMetrics metrics(label.font());
        label.resize(metrics.horizontalAdvance(sample), metrics.lineSpacing() * lines);
    }
    QLabel label;
};

TEST_F(ElideTest, ShortTextIsShownWhole) {
    sizeForLines("a text that is rather long", 1);
    AgentUtils::elideLongLabel(&label, "short text", 1, "short");
    EXPECT_EQ(label.text(), "short text");
    EXPECT_TRUE(label.toolTip().isEmpty());
}

TEST_F(ElideTest, LongMiddleIsShortenedFromItsCentre) {
    const QString name = "a_very_long_file_name_with_many_characters_in_it.txt";
    const QString text = "Uploading " + name + " now";
    sizeForLines("Uploading a_very_long_file_name", 2);
    // The last argument names the part that may be shortened; the words around it have to survive
    // at both ends.
    AgentUtils::elideLongLabel(&label, text, 1, name);
    const QString shown = label.text();
    EXPECT_TRUE(shown.startsWith("Uploading a_very")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("in_it.txt now")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("...")) << shown.toStdString();
    EXPECT_LT(shown.length(), text.length());
    EXPECT_EQ(label.toolTip(), text);
}

TEST_F(ElideTest, SingleWideWordIsCutAtTheEnd) {
    const QString word = "Supercalifragilisticexpialidocious_and_more_letters";
    sizeForLines("Supercalifragilistic", 1);
    AgentUtils::elideLongLabel(&label, word, 1, "Super");
    const QString shown = label.text();
    ASSERT_TRUE(shown.endsWith("...")) << shown.toStdString();
    // Without its three dots the shown text must be a plain beginning of the word.
    EXPECT_TRUE(word.startsWith(shown.chopped(3))) << shown.toStdString();
    EXPECT_LT(shown.length(), word.length());
    EXPECT_EQ(label.toolTip(), word);
}

TEST_F(ElideTest, SameTextTwiceChangesNothingEvenAfterResizing) {
    const QString text = "Supercalifragilisticexpialidocious_and_more_letters";
    sizeForLines("Supercalifragilistic", 1);
    AgentUtils::setTextAndElide(&label, text, 1, "Super");
    const QString first = label.text();
    ASSERT_NE(first, text);
    // Ten times the width would hold the whole word, so an unchanged label shows that a repeated
    // text is not laid out again.
    label.resize(label.width() * 10, label.height());
    AgentUtils::setTextAndElide(&label, text, 1, "Super");
    EXPECT_EQ(label.text(), first);
    AgentUtils::setTextAndElide(&label, "other", 1, "other");
    EXPECT_EQ(label.text(), "other");
}

TEST_F(FormatTest, WidgetPropertyIsSetOnlyWhenItChanges) {
    QLabel label;
    label.setStyleSheet("QLabel[state=\"on\"] { color: red; }");
    AgentUtils::setWidgetProperty(&label, "state", "on");
    EXPECT_EQ(label.property("state").toString(), "on");
    // Setting the present value again must leave it in place; the next call then replaces it.
    AgentUtils::setWidgetProperty(&label, "state", "on");
    AgentUtils::setWidgetProperty(&label, "state", "off");
    EXPECT_EQ(label.property("state").toString(), "off");
}

}  // namespace

// Qt's font database keeps fontconfig's caches until exit; the leak checker
// of sanitized builds is told so, and still checks everything of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
