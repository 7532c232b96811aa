// File identity values: equality and the order of ordered containers.
#include "common/SqliteStatement.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileGuid.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/fileSync/TlvTestCodec.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <map>
#include <memory>

namespace {

// The device decides first, so A/6 comes before B/1 despite the larger counter. Counters compare
// as unsigned: 1 << 63 ranks above 5, where a signed comparison would make it negative. Device
// bytes are unsigned too, putting 0xff after "z", and a zero byte does not end the text, so "x\0y"
// comes after "x".
TEST(FileGuidTest, OrderPutsTheDeviceTextBeforeTheCounter) {
    const struct {
        FileGuid a;
        FileGuid b;
        bool less;
        bool greater;
    } cases[] = {
        {FileGuid(), FileGuid(), false, false},
        {FileGuid("A", 5), FileGuid("A", 6), true, false},
        {FileGuid("A", 6), FileGuid("B", 1), true, false},
        {FileGuid("AB", 1), FileGuid("A", 9), false, true},
        {FileGuid("A", 1ull << 63), FileGuid("A", 5), false, true},
        {FileGuid("a", 1), FileGuid("A", 1), false, true},
        {FileGuid(std::string("\xff", 1), 0), FileGuid("z", 0), false, true},
        {FileGuid(std::string("x\0y", 3), 1), FileGuid("x", 1), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.device + "/" + std::to_string(c.a.version) + " vs " + c.b.device + "/" +
                     std::to_string(c.b.version));
        EXPECT_EQ(c.less, c.a < c.b);
        EXPECT_EQ(c.greater, c.b < c.a);
        EXPECT_EQ(!c.less && !c.greater, c.a == c.b);
        // Two values are equal exactly when neither precedes the other. An ordered map relies on
        // this: if it broke, different identities could share one entry or equal ones could take
        // two.
        EXPECT_EQ(c.a == c.b, GuidComp()(c.a, c.b) == GuidComp()(c.b, c.a));
    }
    EXPECT_FALSE(FileGuid("A", 1) == FileGuid("A", 2));
    // Letter case counts in an identity, so the same device spelled differently is another one.
    EXPECT_FALSE(FileGuid("dev", 1) == FileGuid("DEV", 1));
}

// A FileGuid built from a file takes only the mGuid pair, while FileGuidGvsn takes mGuid and
// mGvsn.
TEST(FileGuidTest, BuiltFromACloudFileTakesTheGuidPairAndClearsToEmpty) {
    CloudFile file;
    file.mGuid.device = "creator";
    file.mGuid.version = 7;
    file.mGvsn.device = "editor";
    file.mGvsn.version = 12;
    FileGuidGvsn both(&file);
    EXPECT_EQ(FileGuid("creator", 7), FileGuid(&file));
    EXPECT_EQ(FileGuid("creator", 7), both.guid);
    EXPECT_EQ(FileGuid("editor", 12), both.gvsn);
    // Once both pairs hold the same values, guid and gvsn compare equal, since they are plain
    // values of one type.
    file.mGvsn.device = "creator";
    file.mGvsn.version = 7;
    FileGuidGvsn same(&file);
    EXPECT_EQ(same.guid, same.gvsn);
    // Clearing leaves what a default-constructed value has: no device text and counter 0.
    both.clear();
    EXPECT_EQ(FileGuid(), both.guid);
    EXPECT_EQ(FileGuid(), both.gvsn);
    EXPECT_TRUE(both.guid.device.empty());
    EXPECT_EQ(0u, both.gvsn.version);

    std::map<FileGuid, int, GuidComp> byGuid;
    byGuid[FileGuid("B", 1)] = 1;
    byGuid[FileGuid("A", 9)] = 2;
    byGuid[FileGuid("A", 2)] = 3;
    // The same identity again replaces the 3 with 4 instead of adding an entry, so three keys
    // remain. A/2 is the first of them and B/1 the last.
    byGuid[FileGuid("A", 2)] = 4;
    ASSERT_EQ(3u, byGuid.size());
    EXPECT_EQ(4, byGuid.begin()->second);
    EXPECT_EQ(1, byGuid.rbegin()->second);
}

// The four tags as the portal writes them: device text, then the counter as
// signed decimal text.
std::string stampTags(const std::string& guidDevice, const std::string& guidVersion, const std::string& gvsnDevice,
                      const std::string& gvsnVersion) {
    using filesynctest::tlv;
    // The order matters, because the writer's output is compared with this byte for byte.
    return tlv(CloudFS::TAG_GUID_DEVICE, guidDevice) + tlv(CloudFS::TAG_GUID_VERSION, guidVersion) +
           tlv(CloudFS::TAG_GVSN_DEVICE, gvsnDevice) + tlv(CloudFS::TAG_GVSN_VERSION, gvsnVersion);
}

// The extremes of long long are included because the sign has to survive in both directions: the
// smallest value is written with its minus sign and must come back unchanged.
TEST(FileGuidTest, TagsCarryTheCounterAsSignedDecimalText) {
    const struct {
        long long version;
        const char* text;
    } cases[] = {{0, "0"}, {42, "42"}, {-1, "-1"}, {LLONG_MAX, "9223372036854775807"},
                 {LLONG_MIN, "-9223372036854775808"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const FileGuidGvsn stamps(FileGuid("creator", 7), FileGuid("editor", c.version));
        filesynctest::RecordingOutputStream sink;
        {
            // The 1 is the tag of the message that wraps the four stamp tags, matching the outer
            // tlv(1, ...) of the expected bytes. The writer is closed and destroyed before the
            // sink is examined.
            TLVOutputStream out(1, 9, &sink, false);
            stamps.writeTags(out);
            out.close();
        }
        const std::string expected = filesynctest::tlv(1, stampTags("creator", "7", "editor", c.text));
        // Compared as hex so that a mismatch prints readably, as the bytes contain unprintable
        // tags and lengths.
        EXPECT_EQ(filesynctest::hex(expected), filesynctest::hex(sink.bytes));

        // Source sizes of 1 and 3 make tags, lengths and texts arrive in pieces, so the reader
        // can't count on getting a field in one read.
        filesynctest::PatternedInputStream in(expected, {1, 3});
        TLVInputStream reader(9, &in, false);
        const FileGuidGvsn read = FileGuidGvsn::readTags(reader);
        EXPECT_EQ(FileGuid("creator", 7), read.guid);
        EXPECT_EQ(c.version, read.gvsn.version);
        EXPECT_EQ("editor", read.gvsn.device);
    }
}

// Bad text raises no error. Leading blanks are skipped, digits are taken up to the first other
// character, a 0x prefix is read as hexadecimal, and a number too large stops at LLONG_MAX. Text
// with no number gives 0, which a caller can't tell from a real counter of 0.
TEST(FileGuidTest, ACounterTextThatIsNoPlainNumberReadsAsItsLeadingNumber) {
    const struct {
        const char* text;
        long long version;
    } cases[] = {{"", 0}, {"x", 0}, {"12abc", 12}, {" 5", 5}, {"0x10", 16}, {"99999999999999999999", LLONG_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The odd text sits in the second of the four tags, so the check of gvsn shows that the
        // tags after it are still read in step.
        const std::string bytes = filesynctest::tlv(1, stampTags("d", c.text, "", "3"));
        filesynctest::PatternedInputStream in(bytes);
        TLVInputStream reader(9, &in, false);
        const FileGuidGvsn read = FileGuidGvsn::readTags(reader);
        EXPECT_EQ(FileGuid("d", c.version), read.guid);
        EXPECT_EQ(FileGuid("", 3), read.gvsn);
    }
}

TEST(FileGuidTest, RowColumnsReadBackTheStoredDeviceAndCounter) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    // Closed after the statements below are finalized, whatever fails.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
    // The columns pad and other surround the pair, so a reader that is off by one column picks up
    // a wrong value instead of passing by luck.
    SqliteStatement::execute(db, "CREATE TABLE t(pad, device TEXT, version INTEGER, other TEXT)");
    const struct {
        std::string device;
        long long version;
    } cases[] = {{"dev", 7}, {"", 0}, {"d", -1}, {"top", LLONG_MIN}, {"editor", LLONG_MAX}};
    for (const auto& c : cases) {
        SqliteStatement insert(db, "INSERT INTO t VALUES(1, ?1, ?2, 'z')");
        // Parameters count from 1, whereas the result columns read below count from 0.
        insert.bind(1, c.device).bind(2, c.version).run();
    }
    // A row whose columns are NULL reads as the empty stamp.
    SqliteStatement::execute(db, "INSERT INTO t VALUES(1, NULL, NULL, 'z')");

    // Ordering by rowid returns the rows as they were inserted, which the loop needs to pair them
    // with the cases.
    SqliteStatement rows(db, "SELECT pad, device, version, other FROM t ORDER BY rowid");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(rows.step());
        // The argument is the index of the device column; the counter is taken from the column
        // right after it.
        const FileGuid read = FileGuid::readColumns(rows, 1);
        EXPECT_EQ(c.device, read.device);
        EXPECT_EQ(c.version, read.version);
    }
    // NULL columns give the same value as the stored row with an empty device and counter 0, so
    // the two can't be told apart after reading.
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(FileGuid(), FileGuid::readColumns(rows, 1));
    EXPECT_FALSE(rows.step());
}

}  // namespace
