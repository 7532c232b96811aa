/*
 * Pins the text form of file attributes, its parser, the MD5 digests taken over it, and the path
 * helpers for cloud records. FileInfo values are written out by toString and syncToString, read
 * back by toStruct and typeOf, and hashed by calcMD5MetaData and calcMD5MetaDataSync. The digests
 * depend on the exact characters and line order of the text, so a change in layout also changes
 * the digests. The expected digests are computed here with OpenSSL over hand-written input
 * strings, independently of the code under test.
 */
#include "common/StringUtils.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <openssl/evp.h>

namespace {

// Hashes the exact bytes that a digest under test should have been fed, so each case can spell out
// its input instead of an opaque hash.
std::string md5Hex(const std::string& input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr);
    return StringUtils::buffer2StrHex(digest, length);
}

FSUtils::FileInfo exampleFile() {
    FSUtils::FileInfo info;
    info.type = FSUtils::FILE_TYPE;
    info.size = 1234;
    info.uid = 501;
    info.gid = 20;
    // The constant is octal; the texts show it in decimal as 33188.
    info.mode = 0100644;
    info.writeTime = 1500000000;
    return info;
}

}  // namespace

TEST(CloudUtilsTest, LayoutsOfTheAttributeText) {
    FSUtils::FileInfo info = exampleFile();
    EXPECT_EQ(CloudUtils::toString(info, "x", false),
              "Uid=501\nGid=20\nStMode=33188\nSize=1234\nWriteTime=1500000000\nType=file\n");
    EXPECT_EQ(CloudUtils::toString(info, "x", true),
              "Uid=501\nGid=20\nStMode=33188\nSize=1234\nWriteTime=1500000000\nType=file\nAdditionalAttr=none\n");
    EXPECT_EQ(CloudUtils::syncToString(info, "x", false), "Size=1234\nWriteTime=1500000000\nType=file\n");
    info.additionalAttr = "QUJD";
    info.type = FSUtils::LINK_TYPE;
    // Ids are written as signed 32-bit numbers, so 4294967294 appears as -2.
    info.uid = 4294967294u;
    EXPECT_EQ(CloudUtils::syncToString(info, "x", true),
              "Uid=-2\nGid=20\nStMode=33188\nSize=1234\nWriteTime=1500000000\nType=symLink\nAdditionalAttr=QUJD\n");
}

// The numbers as the stored texts have always written them (as printf's
// %lld, %d, %hu and %i did), at the ends of their ranges.
TEST(CloudUtilsTest, LayoutsKeepTheNumbersAtTheirLimits) {
    FSUtils::FileInfo info = exampleFile();
    info.type = FSUtils::DIR_TYPE;
    // The largest unsigned 64-bit size is printed as signed and comes out as -1; the gid of
    // 2147483648 below wraps in the same way to -2147483648.
    info.size = 18446744073709551615u;
    info.writeTime = -2147483647 - 1;
    info.mode = 65535;
    info.uid = 0;
    info.gid = 2147483648u;
    EXPECT_EQ(CloudUtils::syncToString(info, "x", false), "Size=-1\nWriteTime=-2147483648\nType=Directory\n");
    EXPECT_EQ(CloudUtils::toString(info, "x", false),
              "Uid=0\nGid=-2147483648\nStMode=65535\nSize=-1\nWriteTime=-2147483648\nType=Directory\n");
    info.size = 0;
    info.writeTime = 2147483647;
    EXPECT_EQ(CloudUtils::syncToString(info, "x", false), "Size=0\nWriteTime=2147483647\nType=Directory\n");
}

TEST(CloudUtilsTest, ParsingFillsOnlyNamedFieldsInAnyOrder) {
    struct Case {
        const char* text;
        FSUtils::fileType type;
        uint32_t uid;
        uint64_t size;
        int writeTime;
        bool hasXattr;
        std::string blob;
    };
    // Types match by prefix, so "symLinkX" is a link, while unknown values such as "dir" fall back
    // to a plain file. The last Type line wins, and a text without one gives NO_INFO. Bad numbers
    // differ by field: "Uid=abc" leaves the old uid, "Size=junk" stores 0, and "Size=" changes
    // nothing. A size may be hexadecimal, so 0x10 is 16. An attribute value runs from the first
    // "=" to the end of its line.
    const Case cases[] = {
        {"Type=Directory\nSize=0\nUid=-2\nWriteTime=7\n", FSUtils::DIR_TYPE, 4294967294u, 0, 7, false, ""},
        {"Type=symLinkX\n", FSUtils::LINK_TYPE, 9, 99, 5, false, ""},
        {"Type=symbolicLink\nAdditionalAttr=none\n", FSUtils::FILE_TYPE, 9, 99, 5, true, "none"},
        {"Type=dir\nAdditionalAttr=QUJD=\nSize=0x10\n", FSUtils::FILE_TYPE, 9, 16, 5, true, "QUJD="},
        {"no separator here\n\n", FSUtils::NO_INFO, 9, 99, 5, false, ""},
        {"Size=\nUid=abc\nWriteTime=\n", FSUtils::NO_INFO, 9, 99, 5, false, ""},
        {"Size=junk\n", FSUtils::NO_INFO, 9, 0, 5, false, ""},
        {"Type=File\nSize=3\nType=Directory", FSUtils::DIR_TYPE, 9, 3, 5, false, ""},
        {"AdditionalAttr=Type=Directory\nType=File\n", FSUtils::FILE_TYPE, 9, 99, 5, true, "Type=Directory"},
    };
    for (const Case& c : cases) {
        FSUtils::FileInfo info;
        // Values that no row expects by accident show which fields the parser left alone. The
        // hasXattr flag is the exception: it starts true and must be reset when the text has no
        // AdditionalAttr line.
        info.uid = 9;
        info.size = 99;
        info.writeTime = 5;
        info.hasXattr = true;
        EXPECT_TRUE(CloudUtils::toStruct(c.text, info));
        EXPECT_EQ(info.type, c.type) << c.text;
        // typeOf has to agree with the full parser on every text, including those with repeated or
        // missing Type lines.
        EXPECT_EQ(CloudUtils::typeOf(c.text), c.type) << c.text;
        EXPECT_EQ(info.uid, c.uid) << c.text;
        EXPECT_EQ(info.size, c.size) << c.text;
        EXPECT_EQ(info.writeTime, c.writeTime) << c.text;
        EXPECT_EQ(info.hasXattr, c.hasXattr) << c.text;
        EXPECT_EQ(info.additionalAttr, c.blob) << c.text;
    }
}

TEST(CloudUtilsTest, MetadataDigestsFeedValuesInLineOrder) {
    struct Case {
        std::string text;
        std::string backupInput;
        std::string syncInput;
        bool all;
    };
    // Only the values are hashed, without names or separators. The sync digest leaves out Uid,
    // Gid, StMode and AdditionalAttr unless all is set, and it leaves out WriteTime for a
    // directory. The two digests also cut lines differently: from "Size==12=3" the backup digest
    // takes "=12=3", everything after the first "=", while the sync digest skips the run of "="
    // and stops at the next one, taking "12".
    const Case cases[] = {
        {"Uid=501\nGid=20\nStMode=33188\nSize=1234\nWriteTime=1500000000\nType=file\n", "501203318812341500000000file",
         "12341500000000file", false},
        {"Size=0\nWriteTime=99\nType=Directory\n", "099Directory", "0Directory", false},
        {"AdditionalAttr=QUJD=\nSize=1\n", "QUJD=1", "QUJD1", true},
        {"Type=file\nSize=5\n", "file5", "file5", false},
        {"nothing\n", "", "", true},
        // The kind comes from the last Type line, wherever the time stands.
        {"WriteTime=7\nType=file\nType=Directory\nSize=0\n", "7fileDirectory0", "fileDirectory0", false},
        {"Type=Directory\nType=file\nWriteTime=7\n", "Directoryfile7", "Directoryfile7", false},
        // Empty lines, runs of "=" and values cut at the next "=".
        {"\n\nSize==12=3\n=Type=file\nSize=\nWriteTime\n", "=12=3Type=file", "12file", false},
        {"Uid=1\nGid=2\nStMode=3\nAdditionalAttr=none\nType=symLink\n", "123nonesymLink", "123nonesymLink", true},
        {"Uid=1\nGid=2\nStMode=3\nAdditionalAttr=none\nType=symLink\n", "123nonesymLink", "symLink", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CloudUtils::calcMD5MetaData(c.text), md5Hex(c.backupInput)) << c.text;
        EXPECT_EQ(CloudUtils::calcMD5MetaDataSync(c.text, c.all), md5Hex(c.syncInput)) << c.text;
    }
}

TEST(CloudUtilsTest, DigestFromFieldsEqualsDigestOfTheirText) {
    struct Case {
        const char* name;
        FSUtils::fileType type;
        uint64_t size;
        int32_t writeTime;
        uint32_t uid;
        uint16_t mode;
        std::string blob;
    };
    // The rows sit where formatting by hand could drift from the text: sizes on both sides of 32
    // bits, negative times, ids beyond the signed range, and blobs with "=" or an embedded zero
    // byte.
    const Case cases[] = {
        {"", FSUtils::FILE_TYPE, 0, 0, 0, 0, ""},
        {"caf\xc3\xa9 \xe6\xbc\xa2.txt", FSUtils::FILE_TYPE, 1234, 1500000000, 501, 0100644, "QUJD"},
        {"edge", FSUtils::FILE_TYPE, 4294967295ull, -1, 4294967294u, 0xffff, "QQ=="},
        {"edge", FSUtils::FILE_TYPE, 4294967296ull, INT32_MIN, 0x80000000u, 0, "=x=y"},
        {"huge", FSUtils::FILE_TYPE, UINT64_MAX, INT32_MAX, UINT32_MAX, 0100600, "==="},
        {"dir", FSUtils::DIR_TYPE, 4096, 77, 0, 040755, "\xc3\xa9\x01"},
        {"link", FSUtils::LINK_TYPE, 7, -86400, 1000, 0120777, std::string("a\0b", 3)},
        {"unknown", FSUtils::NO_INFO, 5, 5, 5, 5, "none"},
        // A blob with line breaks makes lines of its own, even a Type line.
        {"split", FSUtils::FILE_TYPE, 9, 9, 9, 9, "A=\nType=Directory\nSize=1"},
        {"split", FSUtils::DIR_TYPE, 9, 9, 9, 9, "\n\nUid=3\n"},
    };
    for (const Case& c : cases) {
        FSUtils::FileInfo info = exampleFile();
        info.type = c.type;
        info.size = c.size;
        info.writeTime = c.writeTime;
        info.uid = c.uid;
        // Makes the gid differ from the uid for the nonzero ids, so swapping the two would change
        // the digest.
        info.gid = c.uid / 3;
        info.mode = c.mode;
        info.additionalAttr = c.blob;
        // Hashing the fields directly must give the same result as formatting them first and
        // hashing that text. Both sides get the same flag, since it decides the layout as well as
        // the lines that count.
        for (bool all : {false, true})
            EXPECT_EQ(CloudUtils::calcMD5MetaDataSync(info, all),
                      CloudUtils::calcMD5MetaDataSync(CloudUtils::syncToString(info, c.name, all), all))
                << c.name << " size=" << c.size << " time=" << c.writeTime << " blob=" << c.blob << " all=" << all;
    }
}

TEST(CloudUtilsTest, SplitsAndJoinsCloudPaths) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    // The split is at the last slash, so "a/b/" gives an empty name, and a path without a slash
    // gives an empty folder.
    for (const Case& c : {Case{"a/b/c", "a/b", "c"}, Case{"a/b/", "a/b", ""}, Case{"/c", "", "c"}, Case{"c", "", "c"}}) {
        // Non-empty starting values show that both outputs are overwritten even when the result is
        // empty.
        std::string folder = "x";
        std::string name = "y";
        CloudUtils::splitFile(c.path, folder, name);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(name, c.name);
    }
    CloudFile file;
    file.mPath = "a";
    file.mName = "b";
    EXPECT_EQ(file.getFileFullName(), "a/b");
    EXPECT_EQ(file.getRelativeName(), "a/b");
    // With an empty name the two forms part: the full name drops the slash, while the relative
    // name keeps it as "a/".
    file.mName.clear();
    EXPECT_EQ(file.getFileFullName(), "a");
    EXPECT_EQ(file.getRelativeName(), "a/");
    file.mPath.clear();
    file.mName = "b";
    EXPECT_EQ(file.getFileFullName(), "b");
}

TEST(CloudUtilsTest, CopyDropsIdentityAndSyncStatus) {
    CloudFile file;
    file.mName = "n";
    file.mGvsn.version = 7;
    file.mSyncStatus = FILE_SYNC_IN_SYNC;
    // A copy keeps the version but starts again as pending, so it does not inherit the claim of
    // being in sync.
    const CloudFile copy(file);
    EXPECT_EQ(copy.mName, "n");
    EXPECT_EQ(copy.mGvsn.version, 7);
    EXPECT_EQ(copy.mSyncStatus, FILE_SYNC_PENDING);
}

TEST(CloudUtilsTest, RecordsWithPathsThatLeaveTheirRootAreRefused) {
    struct Case {
        std::string path;
        std::string name;
        bool safe;
    };
    // Dots count only as a whole path component: "Docs/..a" passes and "Docs/../.." does not. An
    // empty path is accepted, but the name must be one non-empty component without a slash. The
    // strings with zero bytes need an explicit length, or the literal would end at the zero.
    const Case cases[] = {
        {"Docs/a", "x.txt", true},   {"", "Docs", true},          {"Docs/..a", "..b", true},
        {"..", "x", false},          {"Docs/../..", "x", false},  {"/../etc", "x", false},
        {"Docs", "", false},         {"Docs", ".", false},        {"Docs", "..", false},
        {"Docs", "a/b", false},      {std::string("Do\0cs", 5), "x", false},
        {"Docs", std::string("x\0y", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(CloudUtils::isSafeCloudRecord(c.path, c.name), c.safe) << c.path << "|" << c.name;
}
