/*
 * Checks the line-by-line comparison of two texts and the events it reports. The helper diff sets
 * source and target first, then creates the events, and after that asks for the description and
 * the distance. Neighbouring changed lines of one kind form one event, whose text starts with the
 * last part of the path in brackets. The last tests cover the size limit and the trimming and
 * hashing of single lines.
 */
#include "common/EditDistanceMatrix.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/Exception.h"

namespace {

using Events = std::vector<std::pair<EditDistanceMatrix::eEditOperation, std::string>>;

Events diff(const std::string& before, const std::string& after, bool numbers = false,
            std::string* desc = nullptr, unsigned* distance = nullptr) {
    EditDistanceMatrix matrix("/config/general", numbers);
    matrix.SetSource(before);
    matrix.SetTarget(after);
    Events events;
    matrix.CreateDiffEvents(events);
    if (desc) matrix.BuildDiffDesc(*desc);
    if (distance) *distance = matrix.GetEditDistance();
    return events;
}

const char kXml[] =
    "<config>\n"
    "  <general>\n"
    "    <name>alpha</name>\n"
    "    <port>80</port>\n"
    "  </general>\n"
    "</config>\n";

}  // namespace

TEST(EditDistanceMatrixTest, EqualTextsGiveNoEvent) {
    unsigned distance = 99;
    EXPECT_TRUE(diff(kXml, kXml, false, nullptr, &distance).empty());
    EXPECT_EQ(0u, distance);
    // Blanks at the ends of lines do not count.
    EXPECT_TRUE(diff("  a\t\nb\r\n", "a\n  b\n").empty());
}

TEST(EditDistanceMatrixTest, EmptySourceGivesOneInsertionEvent) {
    unsigned distance = 0;
    Events events = diff("", "one\n  two\nthree", false, nullptr, &distance);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EditDistanceMatrix::INSERT_OP, events[0].first);
    // One event covers the three lines, while the distance counts each of them. Of the blanks
    // before two, one separates the tag and one stands for its depth.
    EXPECT_EQ("[general]\n[INS] one\n[INS]  two\n[INS] three\n", events[0].second);
    EXPECT_EQ(3u, distance);
}

// Two lines of output but one event: [MOD] gives the new line and [ORG] the one it replaces.
TEST(EditDistanceMatrixTest, ChangedValueInIndentedXmlIsOneModification) {
    std::string after = kXml;
    after.replace(after.find("80"), 2, "8080");
    Events events = diff(kXml, after);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EditDistanceMatrix::MODIFY_OP, events[0].first);
    EXPECT_EQ("[general]\n[MOD] <port>8080</port>\n[ORG] <port>80</port>\n", events[0].second);
}

TEST(EditDistanceMatrixTest, InsertionAndLaterDeletionAreTwoEventsInTextOrder) {
    std::string before = "a\nb\nc\nd\ne\nf\n";
    std::string after = "a\nnew1\nnew2\nb\nc\nd\nf\n";
    std::string desc;
    Events events = diff(before, after, false, &desc);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(EditDistanceMatrix::INSERT_OP, events[0].first);
    EXPECT_EQ("[general]\n[INS] new1\n[INS] new2\n", events[0].second);
    EXPECT_EQ(EditDistanceMatrix::DELETE_OP, events[1].first);
    EXPECT_EQ("[general]\n[DEL] e\n", events[1].second);
    EXPECT_EQ("[general]\n[INS] new1\n[INS] new2\n---\n[DEL] e\n", desc);
}

TEST(EditDistanceMatrixTest, LineNumbersCountInTheFullTexts) {
    std::string before = "1\n2\n3\n4\nfive\n6\n";
    std::string after = "1\n2\n3\n4\nFIVE\n6\n";
    Events events = diff(before, after, true);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("[general]\n5   [MOD] FIVE\n5   [ORG] five\n", events[0].second);
}

TEST(EditDistanceMatrixTest, GroupIndentationFollowsTheNewTextsDepth) {
    std::string before = "<a>\n</a>\n";
    std::string after = "<a>\n  <b>\n    <c/>\n  </b>\n</a>\n";
    Events events = diff(before, after);
    ASSERT_EQ(1u, events.size());
    // Depth counts from the group's first line: element b is indented in the text but printed
    // without indentation, and element c, one step deeper, gets one extra blank.
    EXPECT_EQ("[general]\n[INS] <b>\n[INS]  <c/>\n[INS] </b>\n", events[0].second);
}

TEST(EditDistanceMatrixTest, OversizedComparisonThrowsInsteadOfRunning) {
    EditDistanceMatrix matrix("big", false);
    std::string source, target;
    // No line is common to both texts, so nothing can be skipped and the full 4000 by 4000
    // comparison, 16 million cells, would be due.
    for (int i = 0; i < 4000; ++i) {
        source += "s" + std::to_string(i) + "\n";
        target += "t" + std::to_string(i) + "\n";
    }
    matrix.SetSource(source);
    matrix.SetTarget(target);
    Events events;
    EXPECT_THROW(matrix.CreateDiffEvents(events), Exception);
    EXPECT_TRUE(events.empty());
}

// The hash starts at 5381 and takes hash * 33 + character over the trimmed text: 177573 + 120 for
// x. A line of blanks alone is kept untrimmed.
TEST(DiffLineTest, TrimAndDjb2Hash) {
    DiffLine line("  x \r", true);
    EXPECT_EQ("x", line.GetTrimmed());
    EXPECT_EQ(5381 * 33 + 'x', line.GetHash());
    DiffLine blank(" \t", true);
    EXPECT_EQ(" \t", blank.GetTrimmed());
    DiffLine raw(" y", false);
    EXPECT_EQ(" y", raw.GetTrimmed());
    EXPECT_EQ(5381, DiffLine::SimpleHash(""));
    // The byte counts as a signed char, -1 here, giving 177572.
    EXPECT_EQ(5381 * 33 - 1, DiffLine::SimpleHash("\xff"));
}
