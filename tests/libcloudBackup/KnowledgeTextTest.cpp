/*
 * Checks the text form of sync versions and exception ranges, from map to text and back. The
 * fixture's helpers parse into a fresh container or build from a map, and share one SyncCacheInfo,
 * which also carries the request to close. Fixed examples pin the format and the skipping of
 * malformed pieces; random maps then check that parsing undoes building. The last tests cover the
 * progress lines in the log and the exceptions that stop the work once closing is requested.
 */
#include "libcloudBackup/syncCache/KnowledgeText.h"

#include "common/Exception.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "tests/support/AAPITestUtil.h"

#include <gtest/gtest.h>

#include <random>

namespace {

class KnowledgeTextTest : public ::testing::Test {
protected:
    VersionsVector parseVersions(const std::string& text) {
        VersionsVector versions;
        KnowledgeText::parseVersionsBlob(info, text, &versions);
        return versions;
    }
    ExceptionsRangeMap parseExceptions(const std::string& text) {
        ExceptionsRangeMap exceptions;
        KnowledgeText::parseExceptionsBlob(info, text, &exceptions);
        return exceptions;
    }
    std::string build(const ExceptionsRangeMap& exceptions) {
        std::string text;
        KnowledgeText::createExceptionsBlob(info, &exceptions, text);
        return text;
    }
    // Shared by the helpers and the direct calls, so a close request set on it reaches both.
    SyncCacheInfo info{"/c", nullptr};
};

TEST_F(KnowledgeTextTest, VersionsBothWays) {
    VersionsVector versions{{"A", 12}, {"B", 7}};
    std::string text = "stale";
    KnowledgeText::createVersionsBlob(versions, text);
    EXPECT_EQ("A:12,B:7", text);
    EXPECT_EQ(versions, parseVersions(text));
    KnowledgeText::createVersionsBlob(VersionsVector(), text);
    EXPECT_EQ("", text);
    EXPECT_TRUE(parseVersions("").empty());
}

TEST_F(KnowledgeTextTest, ADeviceTwiceKeepsItsFirstVersion) {
    // Device names match without regard to case: DEV:9 meets the entry dev:5 and is dropped, which
    // leaves dev and other.
    const VersionsVector versions = parseVersions("dev:5,DEV:9,other:1");
    ASSERT_EQ(2u, versions.size());
    EXPECT_EQ(5, versions.at("dev"));
}

TEST_F(KnowledgeTextTest, ExceptionsBothWays) {
    ExceptionsRangeMap exceptions;
    exceptions.insert(ExceptionsTypes::FileLocked, "D", 3, 5);
    exceptions.insert(ExceptionsTypes::FileLocked, "D", 9);
    EXPECT_EQ("FileLocked.D:3-5;9-9", build(exceptions));
    EXPECT_EQ(exceptions, parseExceptions("FileLocked.D:3-5;9-9"));

    ExceptionsRangeMap expected;
    expected.insert(ExceptionsTypes::Range, "dev1", 1, 3);
    expected.insert(ExceptionsTypes::Range, "dev1", 5);
    expected.insert(ExceptionsTypes::Range, "dev2", 7, 9);
    expected.insert(ExceptionsTypes::FileLocked, "dev1", 4);
    // Types are split by #, devices by commas and ranges by semicolons. The type stands only
    // before the first device of its group: dev2:7-9 still belongs to Range.
    const std::string text = "Range.dev1:1-3;5-5,dev2:7-9#FileLocked.dev1:4-4";
    EXPECT_EQ(expected, parseExceptions(text));
    EXPECT_EQ(text, build(expected));
}

TEST_F(KnowledgeTextTest, EmptyMapsAndTypesWithoutDevicesGiveNoText) {
    EXPECT_EQ("", build(ExceptionsRangeMap()));
    ExceptionsRangeMap emptied;
    emptied.insert(ExceptionsTypes::Portal, "d", 1);
    // The erase takes away the last range, after which no type name or device may be left in the
    // text.
    emptied.erase("d", 1);
    EXPECT_EQ("", build(emptied));
    EXPECT_TRUE(parseExceptions("").empty());
}

TEST_F(KnowledgeTextTest, GroupsWithoutATypeAreTemporary) {
    ExceptionsRangeMap expected;
    expected.insert(ExceptionsTypes::Temporary, "d", 1, 2);
    expected.insert(ExceptionsTypes::Temporary, "e", 4);
    EXPECT_EQ(expected, parseExceptions("d:1-2#e:4-4"));
    // An unknown type name counts as none, and the ranges behind it are kept rather than lost.
    EXPECT_EQ(expected, parseExceptions("NoSuchType.d:1-2#e:4-4"));
}

TEST_F(KnowledgeTextTest, MalformedPiecesAreSkipped) {
    // Only b:2 survives: a has no colon, x is no number, the lone colon has neither part, and d
    // has one colon too many.
    EXPECT_EQ((VersionsVector{{"b", 2}}), parseVersions("a,b:2,c:x,:,d:1:2,,"));
    ExceptionsRangeMap expected;
    expected.insert(ExceptionsTypes::Range, "d", 7, 8);
    // A bad range costs only itself, not its device: 5 has no dash, x-1 and 3- lack a number, 9-8
    // runs backwards and 1-2-3 has a third part, so d keeps 7-8.
    EXPECT_EQ(expected, parseExceptions("Range.d:5;x-1;3-;9-8;7-8;1-2-3,e:,f#"));
}

TEST_F(KnowledgeTextTest, BuildingThenParsingGivesTheSameMap) {
    // The fixed seed repeats the same maps on every run, so a failure can be reproduced.
    std::mt19937_64 random(40);
    for (int round = 0; round < 200; ++round) {
        ExceptionsRangeMap exceptions;
        VersionsVector versions;
        const int entries = static_cast<int>(random() % 20);
        for (int i = 0; i < entries; ++i) {
            const std::string device = "device-" + std::to_string(random() % 5);
            const auto type = static_cast<ExceptionsTypes::ExceptionType>(random() % 16);
            const long long from = static_cast<long long>(random() % 1000);
            exceptions.insert(type, device, from, from + static_cast<long long>(random() % 4));
            // The shift clears the top bit, which keeps the value from turning negative in the
            // signed type.
            versions[device] = static_cast<long long>(random() >> 1);
        }
        std::string versionsText, exceptionsText;
        KnowledgeText::createVersionsBlob(versions, versionsText);
        KnowledgeText::createExceptionsBlob(info, &exceptions, exceptionsText);
        EXPECT_EQ(versions, parseVersions(versionsText));
        EXPECT_EQ(exceptions, parseExceptions(exceptionsText)) << exceptionsText;
    }
}

TEST_F(KnowledgeTextTest, ParsingLogsItsProgressEveryThousandRanges) {
    std::string text = "Range.d:";
    // Steps of three leave gaps, 0-0;3-3;6-6, so that neighbouring ranges cannot merge and 5000
    // stay to be counted.
    for (int i = 0; i < 5000; ++i) text += (i ? ";" : "") + std::to_string(i * 3) + "-" + std::to_string(i * 3);
    aapitest::TraceCapture trace(DLOG_DEBUG | DBG_BACKUP);
    EXPECT_EQ(5000u, parseExceptions(text).types().at(ExceptionsTypes::Range).at("d").iterative_size());
    const std::string lines = trace.captured();
    int count = 0;
    for (size_t at = lines.find("parseExceptionsBlob: parse exceptions (k="); at != std::string::npos;
         at = lines.find("parseExceptionsBlob: parse exceptions (k=", at + 1))
        ++count;
    EXPECT_EQ(5, count);
    EXPECT_NE(std::string::npos, lines.find("(k=4000)"));
}

TEST_F(KnowledgeTextTest, ClosingStopsBuildingAndParsing) {
    ExceptionsRangeMap exceptions;
    exceptions.insert(ExceptionsTypes::Range, "d", 1);
    info.setShouldClose(true);
    std::string text;
    try {
        KnowledgeText::createExceptionsBlob(info, &exceptions, text);
        FAIL();
    } catch (const TermSyncEx& e) {
        EXPECT_STREQ("Sync terminated: Stopped while create exception blob (1)", e.what());
    }
    VersionsVector versions;
    try {
        KnowledgeText::parseVersionsBlob(info, "a:1", &versions);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ("Stopped while parse version vector", e.what());
    }
    try {
        parseExceptions("Range.d:1-1");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ("Stopped while parse exception vector (1)", e.what());
    }
}

}  // namespace
