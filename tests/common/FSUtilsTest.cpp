/*
 * Checks file operations against a real file system: file facts, folders, links, moves, locks,
 * extended attributes and ACLs. Each test works in its own scratch folder, held by the fixture,
 * and is skipped where user attributes are not supported. Many results are compared with direct
 * system calls or with tools such as getfattr and getfacl, so an error shared by a writing and a
 * reading method still shows. Attributes travel as one binary blob, read from one item, carried as
 * base64 in FileInfo and applied to another. A derived fixture mounts a second file system to test
 * moves between the two.
 */
#include "common/FSUtils.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/FileAcls.h"
#include "common/FileXattrs.h"
#include "common/StringUtils.h"
#include "common/XattrNames.h"
#include "tests/common/FsTestSupport.h"
#include "tests/support/TempDir.h"

using fstest::quote;
using fstest::run;

namespace {

class FSUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fstest::supportsUserXattrs(dir.path()))
            GTEST_SKIP() << "scratch folder without user xattrs: " << dir.path();
    }
    std::string path(const std::string& name) const { return dir / name; }
    void touch(const std::string& name, const std::string& content = "") const {
        fstest::writeFile(path(name), content);
    }
    // Every attribute and the ACL as the system tools print them.
    static std::string attributesOf(const std::string& p) {
        // Runs inside the parent folder, so getfattr prints the bare name, and -h keeps it from
        // following links. Lines of system attributes are dropped, as the ACLs are taken from
        // getfacl. The path is split at its last slash, so it must contain one.
        return run("cd " + quote(p.substr(0, p.rfind('/'))) + " && getfattr -h -d -m - -e hex " +
                   quote(p.substr(p.rfind('/') + 1)) + " 2>/dev/null | grep -v '^system\\.'") +
               run("getfacl -c -p " + quote(p) + " 2>/dev/null") +
               run("getfacl -c -d -p " + quote(p) + " 2>/dev/null");
    }

    TempDir dir;
};

std::vector<char> blobBytes(std::initializer_list<int> bytes) {
    std::vector<char> blob;
    for (int b : bytes) blob.push_back(static_cast<char>(b));
    return blob;
}

}  // namespace

TEST_F(FSUtilsTest, FileInfoOfFolderLinkAndFollowedLink) {
    touch("f", "12345");
    ASSERT_EQ(0, mkdir(path("d").c_str(), 0755));
    ASSERT_EQ(0, symlink("f", path("l").c_str()));
    FSUtils::FileInfo info;
    ASSERT_TRUE(FSUtils::getFileInfo(path("d").c_str(), info, false, false));
    EXPECT_EQ(FSUtils::DIR_TYPE, info.type);
    EXPECT_EQ(0u, info.size);
    ASSERT_TRUE(FSUtils::getFileInfo(path("l").c_str(), info, false, false));
    EXPECT_EQ(FSUtils::LINK_TYPE, info.type);
    // The size of a link is the length of its target text, "f", so 1; followed, the same path
    // gives the 5 bytes of the file.
    EXPECT_EQ(1u, info.size);
    ASSERT_TRUE(FSUtils::getFileInfo(path("l").c_str(), info, true, false));
    EXPECT_EQ(FSUtils::FILE_TYPE, info.type);
    EXPECT_EQ(5u, info.size);
    EXPECT_EQ(-1, info.extraLinks);
    FSUtils::FileInfo untouched;
    // A marker value: a failed call must leave the caller's record as it was.
    untouched.size = 77;
    EXPECT_FALSE(FSUtils::getFileInfo(path("missing").c_str(), untouched, false, false));
    EXPECT_EQ(77u, untouched.size);
    EXPECT_TRUE(FSUtils::fileExists(path("l").c_str()));
    ASSERT_EQ(0, symlink("nowhere", path("dangling").c_str()));
    // The link itself counts, though its target does not exist.
    EXPECT_TRUE(FSUtils::fileExists(path("dangling").c_str()));
}

TEST_F(FSUtilsTest, ModeDropsSetIdBits) {
    touch("suid");
    ASSERT_EQ(0, chmod(path("suid").c_str(), 06755));
    FSUtils::FileInfo info;
    ASSERT_TRUE(FSUtils::getFileInfo(path("suid").c_str(), info, false, false));
    // 06755 asks for the set-user-id and set-group-id bits; the mode comes back without them but
    // with the file type bits.
    EXPECT_EQ(S_IFREG | 0755, info.mode);
}

TEST_F(FSUtilsTest, MkDirRefusesDecimalModesAndSetsTheExactMode) {
    // Decimal 777 is octal 01411, not 0777; the call is refused and makes no folder.
    EXPECT_FALSE(FSUtils::mkDir(path("decimal").c_str(), 777, false));
    EXPECT_FALSE(FSUtils::fileExists(path("decimal").c_str()));
    ASSERT_TRUE(FSUtils::mkDir(path("exact").c_str(), 0750, false));
    EXPECT_EQ(0750u, fstest::modeOf(path("exact")));
    ASSERT_TRUE(FSUtils::mkDir(path("a/b/c").c_str(), 0700, true));
    EXPECT_EQ(FSUtils::DIR_TYPE, FSUtils::getFileType(path("a/b").c_str()));
}

TEST_F(FSUtilsTest, MkDirLeavesExistingFoldersAndLinkTargetsAlone) {
    ASSERT_EQ(0, mkdir(path("mine").c_str(), 0700));
    ASSERT_EQ(0, mkdir(path("target").c_str(), 0700));
    ASSERT_EQ(0, symlink("target", path("link").c_str()));
    errno = 0;
    // An existing folder is a failure, and its mode must not change; setting the mode regardless
    // of the mkdir result would open it to 0777, and through the link the target too.
    EXPECT_FALSE(FSUtils::mkDir(path("mine").c_str(), 0777, false));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_FALSE(FSUtils::mkDir(path("link").c_str(), 0777, false));
    EXPECT_EQ(0700u, fstest::modeOf(path("mine")));
    EXPECT_EQ(0700u, fstest::modeOf(path("target")));
}

TEST_F(FSUtilsTest, RmAndDeleteFileResults) {
    ASSERT_EQ(0, mkdir(path("full").c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("full/sub").c_str(), 0755));
    touch("full/sub/x");
    EXPECT_EQ(1, FSUtils::rm(path("full").c_str(), true, false));
    EXPECT_TRUE(FSUtils::fileExists(path("full/sub/x").c_str()));
    // deleteFile answers 3 for a folder that still has content, while a missing path, further
    // down, counts as success with 0.
    EXPECT_EQ(3, FSUtils::deleteFile(path("full").c_str()));
    EXPECT_EQ(0, FSUtils::rm(path("full").c_str(), true, true));
    EXPECT_FALSE(FSUtils::fileExists(path("full").c_str()));
    EXPECT_EQ(0, FSUtils::rm(path("full").c_str(), true, false));
    EXPECT_EQ(1, FSUtils::rm(path("full").c_str(), false, false));
    EXPECT_EQ(0, FSUtils::deleteFile(path("never").c_str()));
    touch("plain");
    EXPECT_EQ(0, FSUtils::deleteFile(path("plain").c_str()));
    EXPECT_FALSE(FSUtils::fileExists(path("plain").c_str()));
}

TEST_F(FSUtilsTest, GoldenBlobOfTwoAttributesAndExactNameLookup) {
    touch("f");
    ASSERT_EQ(0, lsetxattr(path("f").c_str(), "user.a", "\x01", 1, 0));
    ASSERT_EQ(0, lsetxattr(path("f").c_str(), "user.bb", "", 0, 0));
    std::vector<char> blob;
    // An empty name list asks for all attributes. The blob is a 4-byte count, low byte first, and
    // then for each entry the name, a NUL, a 4-byte length and the value.
    ASSERT_TRUE(FSUtils::getFileAdditionalAttr(path("f").c_str(), {}, blob));
    // The order of the entries is the system's listing order.
    std::vector<char> aFirst = blobBytes({2, 0, 0, 0, 'u', 's', 'e', 'r', '.', 'a', 0, 1, 0, 0, 0,
                                          1, 'u', 's', 'e', 'r', '.', 'b', 'b', 0, 0, 0, 0, 0});
    std::vector<char> bbFirst = blobBytes({2, 0, 0, 0, 'u', 's', 'e', 'r', '.', 'b', 'b', 0, 0, 0,
                                           0, 0, 'u', 's', 'e', 'r', '.', 'a', 0, 1, 0, 0, 0, 1});
    EXPECT_TRUE(blob == aFirst || blob == bbFirst);
    // The unqualified names of the format give its 18-byte layout.
    std::vector<char> golden = blobBytes({2, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 1, 'b', 'b', 0, 0, 0, 0, 0});
    // 4 for the count, 2 + 4 + 1 for a and 3 + 4 + 0 for bb make 18.
    ASSERT_EQ(18u, golden.size());
    char out[10];
    int length = -1;
    EXPECT_TRUE(FSUtils::getAdditionalAttrByName(golden.data(), "bb", out, 10, length));
    EXPECT_EQ(0, length);
    EXPECT_TRUE(FSUtils::getAdditionalAttrByName(golden.data(), "a", out, 10, length));
    EXPECT_EQ(1, length);
    EXPECT_EQ(1, out[0]);
    // Lookup compares whole names: ab is not found, nor is b, though bb begins with it.
    EXPECT_FALSE(FSUtils::getAdditionalAttrByName(golden.data(), "ab", out, 10, length));
    EXPECT_FALSE(FSUtils::getAdditionalAttrByName(golden.data(), "b", out, 10, length));
    // The value takes one byte, so a buffer of size 0 makes the lookup fail instead of cutting the
    // value.
    EXPECT_FALSE(FSUtils::getAdditionalAttrByName(golden.data(), "a", out, 0, length));
    // Applying the golden blob creates exactly those attributes.
    touch("g");
    std::vector<char> userGolden = aFirst;
    FSUtils::setFileAdditionalAttr(path("g").c_str(), userGolden.data(), userGolden.size(), true);
    std::string value;
    EXPECT_EQ(1, FileXattrs::get_xattr_data(path("g").c_str(), "user.a", value, false));
    // 0 is the length of a value that is present but empty; an absent name gives -1.
    EXPECT_EQ(0, FileXattrs::get_xattr_data(path("g").c_str(), "user.bb", value, false));
}

TEST_F(FSUtilsTest, NoAttributesGiveAnEmptyBlobAndNameFilterKeepsListedOnes) {
    touch("bare");
    std::vector<char> blob;
    ASSERT_TRUE(FSUtils::getFileAdditionalAttr(path("bare").c_str(), {}, blob));
    EXPECT_TRUE(blob.empty());
    FSUtils::FileInfo info;
    ASSERT_TRUE(FSUtils::getFileInfo(path("bare").c_str(), info, false, true));
    EXPECT_FALSE(info.hasXattr);
    EXPECT_EQ("", info.additionalAttr);
    touch("two");
    ASSERT_EQ(0, lsetxattr(path("two").c_str(), "user.keep", "k", 1, 0));
    ASSERT_EQ(0, lsetxattr(path("two").c_str(), "user.drop", "d", 1, 0));
    ASSERT_TRUE(FSUtils::getFileAdditionalAttr(path("two").c_str(), {"user.keep"}, blob));
    std::vector<char> expected = blobBytes({1, 0, 0, 0});
    // The explicit length 5 keeps the NUL bytes, at which the literal would otherwise end after
    // its first character.
    std::string entry = std::string("user.keep") + '\0' + std::string("\x01\0\0\0k", 5);
    expected.insert(expected.end(), entry.begin(), entry.end());
    EXPECT_EQ(expected, blob);
}

TEST_F(FSUtilsTest, BlobOfAttributesAndAclsAppliedToAnotherItemMakesThemEqual) {
    struct Case {
        const char* kind;
        bool folder;
    } cases[] = {{"file", false}, {"folder", true}};
    for (const Case& c : cases) {
        std::string from = path(std::string("from-") + c.kind);
        std::string to = path(std::string("to-") + c.kind);
        if (c.folder) {
            ASSERT_EQ(0, mkdir(from.c_str(), 0750));
            ASSERT_EQ(0, mkdir(to.c_str(), 0750));
        } else {
            fstest::writeFile(from, "x");
            fstest::writeFile(to, "y");
            ASSERT_EQ(0, chmod(from.c_str(), 0640));
            ASSERT_EQ(0, chmod(to.c_str(), 0640));
        }
        ASSERT_EQ(0, lsetxattr(from.c_str(), "user.color", "blue", 4, 0));
        // Begins with a NUL, so a method that treats values as C strings would lose it.
        ASSERT_EQ(0, lsetxattr(from.c_str(), "user.bin", "\0\1\2", 3, 0));
        int status = 0;
        run("setfacl -m u:nobody:r,g:daemon:rw " + quote(from), &status);
        ASSERT_EQ(0, status) << c.kind;
        if (c.folder) {
            run("setfacl -d -m u:nobody:rx " + quote(from), &status);
            ASSERT_EQ(0, status);
        }
        // Makes sure that the items differ beforehand; otherwise being equal afterwards would
        // prove nothing.
        ASSERT_NE(attributesOf(from), attributesOf(to)) << c.kind;

        FSUtils::FileInfo info;
        ASSERT_TRUE(FSUtils::getFileInfo(from.c_str(), info, false, true)) << c.kind;
        ASSERT_TRUE(info.hasXattr);
        std::string blob = StringUtils::base64Decode(info.additionalAttr);
        ASSERT_FALSE(blob.empty());
        FSUtils::setFileAdditionalAttr(to.c_str(), blob.data(), blob.size(), true);
        std::string fromText = attributesOf(from);
        std::string toText = attributesOf(to);
        // Shows that the tools did print the ACL, since two empty outputs would also be equal.
        EXPECT_NE(std::string::npos, fromText.find("nobody")) << fromText;
        // Compare everything but the "# file:" line, which names the item.
        auto body = [](const std::string& text, const std::string& name) {
            std::string out = text;
            // Each round removes one occurrence and searches again; name must not be empty, or the
            // loop would not end.
            for (size_t at; (at = out.find(name)) != std::string::npos;) out.erase(at, name.size());
            return out;
        };
        EXPECT_EQ(body(fromText, from.substr(from.rfind('/') + 1)),
                  body(toText, to.substr(to.rfind('/') + 1)))
            << c.kind;
    }
}

TEST_F(FSUtilsTest, AclCallsNeverActThroughASymbolicLink) {
    touch("target");
    ASSERT_EQ(0, symlink("target", path("link").c_str()));
    EXPECT_EQ(0, FileAcls::get_acls_len(path("link").c_str(), FileAcls::TYPE_EXTENDED));
    acl_t acl = acl_from_text("u::rw-,u:nobody:rwx,g::r--,m::rwx,o::---");
    ASSERT_NE(nullptr, acl);
    // acl_size gives the room that acl_copy_ext needs for the portable binary form; the acl_t
    // itself has to be released with acl_free.
    std::vector<char> ext(static_cast<size_t>(acl_size(acl)));
    ASSERT_LE(0, acl_copy_ext(ext.data(), acl, static_cast<ssize_t>(ext.size())));
    acl_free(acl);
    std::vector<char> bytes;
    // The bytes are a 4-byte length in the machine's byte order, the ACL, and a second length of 0
    // for a part that is empty.
    int32_t len = static_cast<int32_t>(ext.size());
    bytes.insert(bytes.end(), reinterpret_cast<char*>(&len), reinterpret_cast<char*>(&len) + 4);
    bytes.insert(bytes.end(), ext.begin(), ext.end());
    int32_t none = 0;
    bytes.insert(bytes.end(), reinterpret_cast<char*>(&none), reinterpret_cast<char*>(&none) + 4);
    // acl_set_file would follow the link and change the target, so a link has to be refused before
    // it.
    EXPECT_EQ(-1, FileAcls::set_acl(path("link").c_str(), bytes.data(), bytes.size(),
                                    FileAcls::TYPE_EXTENDED));
    EXPECT_EQ(std::string::npos, run("getfacl -c " + quote(path("target"))).find("nobody"));
    // The same bytes work on the target itself, which shows that the refusal above was due to the
    // link and not to the data.
    EXPECT_EQ(0, FileAcls::set_acl(path("target").c_str(), bytes.data(), bytes.size(),
                                   FileAcls::TYPE_EXTENDED));
    EXPECT_NE(std::string::npos, run("getfacl -c " + quote(path("target"))).find("nobody"));
    EXPECT_EQ(0, FileAcls::get_acls_len(path("target").c_str(), FileAcls::TYPE_DEFAULT));
    EXPECT_EQ(-1, FileAcls::set_acl(path("target").c_str(), bytes.data(), 3,
                                    FileAcls::TYPE_EXTENDED));
}

TEST_F(FSUtilsTest, AttributeListLeavesSystemAclsOut) {
    touch("f");
    int status = 0;
    run("setfacl -m u:nobody:r " + quote(path("f")), &status);
    ASSERT_EQ(0, status);
    std::vector<char> names;
    // The ACL is itself stored as an attribute, system.posix_acl_access, yet it must not be listed
    // here; FileAcls deals with it.
    EXPECT_EQ(0, FileXattrs::get_xattr_names(path("f").c_str(), names));
    EXPECT_FALSE(FileXattrs::has_xattr(path("f").c_str()));
    std::string value;
    EXPECT_EQ(-1, FileXattrs::get_xattr_data(path("f").c_str(), "user.none", value, true));
    EXPECT_EQ(ENODATA, errno);
}

TEST_F(FSUtilsTest, StubFileHasSizeAndMarkAndNoTemporaryFileBehind) {
    std::string expectedName = "user.zovra.stub";
    ASSERT_EQ(expectedName, XattrNames::stubMark());
    ASSERT_EQ(0, FSUtils::createStubFile(path("stub.bin").c_str(), 1000000));
    struct stat st;
    ASSERT_EQ(0, stat(path("stub.bin").c_str(), &st));
    EXPECT_EQ(1000000, st.st_size);
    std::string shown = run("getfattr -h --only-values -n " + expectedName + " " +
                            quote(path("stub.bin")));
    EXPECT_EQ("y", shown);
    EXPECT_TRUE(FSUtils::isStub(path("stub.bin").c_str()));
    EXPECT_EQ("stub.bin\n", run("ls -A " + quote(dir.path())));
    // unStub answers -1 for this stub of 1000000 bytes, whereas the empty marked file in the next
    // test does lose its mark.
    EXPECT_EQ(-1, FSUtils::unStub(path("stub.bin").c_str()));
}

TEST_F(FSUtilsTest, StubFoldersAndMarkedFiles) {
    EXPECT_EQ("user.zovra.stub", XattrNames::stubMark());
    EXPECT_EQ(0, FSUtils::createStubDir(path("folder").c_str()));
    EXPECT_EQ("y", run("getfattr -h --only-values -n user.zovra.stub " + quote(path("folder"))));
    EXPECT_TRUE(FSUtils::isStub(path("folder").c_str()));
    EXPECT_EQ(-1, FSUtils::createStubDir("no-slash"));
    touch("empty");
    ASSERT_EQ(0, FSUtils::setStub(path("empty").c_str(), true));
    EXPECT_TRUE(FSUtils::isStub(path("empty").c_str()));
    EXPECT_EQ(0, FSUtils::unStub(path("empty").c_str()));
    EXPECT_FALSE(FSUtils::isStub(path("empty").c_str()));
    EXPECT_FALSE(FSUtils::isStub(path("missing").c_str()));
}

// The result is 0 for no difference that matters, 1 when extended attributes differ, and 2 for
// another write time or another owner. The last argument brings the owner into the comparison; the
// write time counts without it, but not for folders.
TEST_F(FSUtilsTest, AttrChangedCases) {
    FSUtils::FileInfo a, b;
    a.type = b.type = FSUtils::DIR_TYPE;
    b.writeTime = 5;
    EXPECT_EQ(0, FSUtils::FileInfo::getAttrChanged(a, b, false));
    EXPECT_EQ(0, FSUtils::FileInfo::getAttrChanged(a, b, true));
    a.type = b.type = FSUtils::FILE_TYPE;
    EXPECT_EQ(2, FSUtils::FileInfo::getAttrChanged(a, b, false));
    b.writeTime = 0;
    b.uid = 3;
    EXPECT_EQ(0, FSUtils::FileInfo::getAttrChanged(a, b, false));
    EXPECT_EQ(2, FSUtils::FileInfo::getAttrChanged(a, b, true));
    b.uid = 0;
    b.hasXattr = true;
    b.additionalAttr = StringUtils::base64Encode("abc", 3);
    EXPECT_EQ(1, FSUtils::FileInfo::getAttrChanged(a, b, true));
    a.hasXattr = true;
    a.additionalAttr = b.additionalAttr;
    EXPECT_EQ(0, FSUtils::FileInfo::getAttrChanged(a, b, true));
    a.additionalAttr = "none";
    EXPECT_EQ(1, FSUtils::FileInfo::getAttrChanged(a, b, true));
}

TEST_F(FSUtilsTest, ReadlinkGivesTheFullTarget) {
    // 304 characters, with a part of 300 that could not exist as a file name; link text is not
    // checked for that, and readlink must not cut it.
    std::string target = std::string(300, 't') + "/end";
    ASSERT_EQ(0, FSUtils::symlink(path("long").c_str(), target.c_str(), false));
    std::string read;
    ASSERT_TRUE(FSUtils::readlink(path("long"), read));
    EXPECT_EQ(target, read);
    EXPECT_EQ(-1, FSUtils::symlink(path("long").c_str(), "other", false));
    EXPECT_EQ(0, FSUtils::symlink(path("long").c_str(), "other", true));
    ASSERT_TRUE(FSUtils::readlink(path("long"), read));
    EXPECT_EQ("other", read);
}

TEST_F(FSUtilsTest, TemporaryFilesAndUnknownModes) {
    std::string made;
    EXPECT_EQ(nullptr, FSUtils::tmpFile(dir.path(), "x", made));
    // The unknown mode "x" has to be refused before a file is made.
    EXPECT_EQ("", run("ls -A " + quote(dir.path())));
    FILE* file = FSUtils::tmpFile(dir.path(), "w+", made);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(0, made.find(dir.path() + "/.zovra.tmp"));
    // A slash, the 10 characters of .zovra.tmp and 6 more that make the name unique.
    EXPECT_EQ(dir.path().size() + 1 + 10 + 6, made.size());
    EXPECT_NE(0, fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
    fclose(file);
    std::string folder = FSUtils::tmpDir(dir.path());
    EXPECT_EQ(FSUtils::DIR_TYPE, FSUtils::getFileType(folder.c_str()));
}

TEST_F(FSUtilsTest, OpenFileModesPermissionsAndLocks) {
    FILE* created = FSUtils::openFile(path("private"), "wb", true);
    ASSERT_NE(nullptr, created);
    fclose(created);
    // The true passed above gives the new file access for its owner alone.
    EXPECT_EQ(0600u, fstest::modeOf(path("private")));
    EXPECT_EQ(nullptr, FSUtils::openFile(path("private"), "q", false));
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_TRUE(FSUtils::lockLocalFile(path("lock"), first));
    // Refused although the same process holds the lock: a lock owned by the process, as fcntl
    // record locks are, would be granted again. On failure the handle stays null.
    EXPECT_FALSE(FSUtils::lockLocalFile(path("lock"), second));
    EXPECT_EQ(nullptr, second);
    EXPECT_TRUE(FSUtils::unlockLocalFile(first));
    EXPECT_TRUE(FSUtils::lockLocalFile(path("lock"), second));
    EXPECT_TRUE(FSUtils::unlockLocalFile(second));
    // Unlocking a null handle counts as success, so cleanup may run after a failed lock.
    EXPECT_TRUE(FSUtils::unlockLocalFile(nullptr));
}

TEST_F(FSUtilsTest, TimesAndMovesAnswerRealResults) {
    EXPECT_FALSE(FSUtils::setFileModifiedTime(path("missing").c_str(), 1000, FSUtils::FILE_TYPE));
    touch("f");
    EXPECT_TRUE(FSUtils::setFileModifiedTime(path("f").c_str(), 1000, FSUtils::FILE_TYPE));
    FSUtils::FileInfo info;
    ASSERT_TRUE(FSUtils::getFileInfo(path("f").c_str(), info, false, false));
    EXPECT_EQ(1000, info.writeTime);
    EXPECT_FALSE(FSUtils::setFileAccessTime(path("missing").c_str(), 1, FSUtils::FILE_TYPE));

    ASSERT_EQ(0, mkdir(path("src").c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("dst").c_str(), 0755));
    touch("src/a");
    touch("src/b");
    EXPECT_TRUE(FSUtils::moveAllFiles(path("src"), path("dst"), ""));
    EXPECT_TRUE(FSUtils::fileExists(path("dst/a").c_str()));
    EXPECT_TRUE(FSUtils::fileExists(path("dst/b").c_str()));
    EXPECT_FALSE(FSUtils::moveAllFiles(path("nowhere"), path("dst"), ""));
    EXPECT_TRUE(FSUtils::moveDir(path("dst"), path("moved")));
    EXPECT_FALSE(FSUtils::moveDir(path("dst"), path("again")));
}

TEST_F(FSUtilsTest, RenameAndCopy) {
    touch("a", "data");
    EXPECT_EQ(-1, FSUtils::rename(path("missing").c_str(), path("b").c_str(), false));
    EXPECT_EQ(0, FSUtils::rename(path("a").c_str(), path("b").c_str(), true));
    EXPECT_EQ("data", fstest::readFile(path("b")));
    EXPECT_EQ(0, FSUtils::copy(path("b").c_str(), path("c").c_str()));
    EXPECT_EQ("data", fstest::readFile(path("c")));
    EXPECT_NE(0, FSUtils::copy(path("b").c_str(), path("c").c_str()));
    ASSERT_EQ(0, mkdir(path("d").c_str(), 0755));
    touch("d/inner");
    EXPECT_EQ(0, FSUtils::copy(path("d").c_str(), path("e").c_str()));
    // Copying a folder makes the folder but leaves its entries out.
    EXPECT_EQ("", run("ls -A " + quote(path("e"))));
}

TEST_F(FSUtilsTest, FullCloudNameUsesStoredComposedNames) {
    // Two spellings of the same visible name in UTF-8: the accented letter as one code point, c3
    // a9, or as e followed by the combining accent cc 81.
    const std::string composed = "caf\xc3\xa9";
    const std::string decomposed = "cafe\xcc\x81";
    ASSERT_EQ(0, mkdir(path(decomposed).c_str(), 0755));
    ASSERT_EQ(0, FSUtils::setMacCloudName(path(decomposed), composed));
    EXPECT_EQ(composed, FSUtils::getMacCloudNameIfExists(path(decomposed)));
    EXPECT_EQ(dir.path() + "/" + composed + "/x",
              FSUtils::getMacFullCloudName(path(decomposed) + "/x"));
    ASSERT_EQ(0, mkdir(path("plain").c_str(), 0755));
    ASSERT_EQ(0, lsetxattr(path("plain").c_str(), "user.zovra.cloud.name", "other", 5, 0));
    // The stored name counts only when it is another spelling of the name on disk; "other" is not,
    // so plain is kept.
    EXPECT_EQ(dir.path() + "/plain", FSUtils::getMacFullCloudName(path("plain")));
    // A name already in decomposed form needs no attribute.
    ASSERT_EQ(0, FSUtils::setMacCloudName(path(decomposed), decomposed));
    EXPECT_EQ("", FSUtils::getMacCloudNameIfExists(path(decomposed)));
}

// Below a root the names come from the portal; the root itself is taken as
// given, whatever name it carries.
TEST_F(FSUtilsTest, FullCloudNameBelowARootReadsOnlyTheNamesBelowIt) {
    const std::string composed = "caf\xc3\xa9";
    const std::string decomposed = "cafe\xcc\x81";
    const std::string root = path("root" + decomposed);
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    // The root carries a stored name too, which the two-argument form must leave unread and the
    // one-argument form must use.
    ASSERT_EQ(0, FSUtils::setMacCloudName(root, "root" + composed));
    const auto make = [&](const std::string& relative, const char* stored) {
        const std::string item = root + "/" + relative;
        ASSERT_EQ(0, mkdir(item.c_str(), 0755)) << relative;
        if (stored) {
            // Written directly, so that stored names which do not match the folder, such as
            // another, can be set up. Parents have to be made before their children.
            ASSERT_EQ(0, lsetxattr(item.c_str(), XattrNames::cloudName().c_str(), stored, strlen(stored), 0));
        }
    };
    make(decomposed, composed.c_str());
    make(decomposed + "/plain", nullptr);
    make(decomposed + "/plain/" + decomposed, composed.c_str());
    make("upper" + decomposed, ("UPPER" + composed).c_str());
    make("other", "another");
    make("same", "same");
    // Names are replaced part by part: below the first replaced part the unmarked plain stays, and
    // the next part is replaced again. A stored name that differs in case or in its letters is
    // ignored, and a part that does not exist keeps its text.
    struct {
        std::string relative;
        std::string expected;
    } cases[] = {
        {"", ""},
        {decomposed, "/" + composed},
        {decomposed + "/plain", "/" + composed + "/plain"},
        {decomposed + "/plain/" + decomposed, "/" + composed + "/plain/" + composed},
        {decomposed + "/missing", "/" + composed + "/missing"},
        {"upper" + decomposed, "/upper" + decomposed},
        {"other", "/other"},
        {"same", "/same"},
        {"missing/" + decomposed, "/missing/" + decomposed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(root + c.expected, FSUtils::getMacFullCloudName(root, c.relative)) << c.relative;
    // The whole path's form reads the root's name too.
    EXPECT_EQ(dir.path() + "/root" + composed + "/other", FSUtils::getMacFullCloudName(root + "/other"));
}

TEST_F(FSUtilsTest, DirectoryCursorListsEntriesWithoutDots) {
    ASSERT_EQ(0, mkdir(path("d").c_str(), 0755));
    touch("d/one");
    touch("d/two");
    void* cursor = nullptr;
    std::string name;
    std::set<std::string> seen;
    int rc = FSUtils::getFirstFileInDir(path("d").c_str(), &cursor, name);
    // 1 means that a name was given, 0 that the folder is at its end; reaching the end also sets
    // the cursor to null.
    for (; rc == 1; rc = FSUtils::getNextFileInDir(&cursor, name)) seen.insert(name);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(nullptr, cursor);
    EXPECT_EQ((std::set<std::string>{"one", "two"}), seen);
    EXPECT_EQ(-1, FSUtils::getNextFileInDir(&cursor, name));
    EXPECT_EQ(-1, FSUtils::getFirstFileInDir(path("none").c_str(), &cursor, name));
    ASSERT_EQ(0, mkdir(path("empty").c_str(), 0755));
    EXPECT_EQ(0, FSUtils::getFirstFileInDir(path("empty").c_str(), &cursor, name));
}

// A second file system mounted inside the scratch folder; root only.
class CrossDeviceRenameTest : public FSUtilsTest {
protected:
    void SetUp() override {
        FSUtilsTest::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function alone, so this one has to stop
        // by itself.
        if (IsSkipped()) return;
        if (!fstest::isRoot()) GTEST_SKIP() << "mounting a second file system needs root";
        ASSERT_EQ(0, mkdir(path("mnt").c_str(), 0755));
        // The 1 MiB size is what makes the large copy fail in the last test.
        ASSERT_EQ(0, mount("zovra-test", path("mnt").c_str(), "tmpfs", 0, "size=1m"))
            << strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, hence the flag. The mount has to go
        // before dir is destroyed, as removing the scratch folder would otherwise meet it;
        // MNT_DETACH works even while it is busy.
        if (mounted) umount2(path("mnt").c_str(), MNT_DETACH);
    }
    void makeTree(const std::string& root, size_t bigSize) {
        ASSERT_EQ(0, mkdir(root.c_str(), 0750));
        ASSERT_EQ(0, mkdir((root + "/sub").c_str(), 0700));
        ASSERT_EQ(0, mkdir((root + "/sub/deeper").c_str(), 0755));
        ASSERT_EQ(0, mkdir((root + "/empty").c_str(), 0755));
        fstest::writeFile(root + "/top.txt", "top level\n");
        fstest::writeFile(root + "/sub/mid.bin", std::string("\0\1\2\3", 4));
        std::string big(bigSize, 'z');
        // Every 997th byte gets the low 8 bits of its position, so the content is not uniform and
        // misplaced blocks show in the checksum.
        for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i);
        fstest::writeFile(root + "/sub/deeper/big", big);
        ASSERT_EQ(0, symlink("../top.txt", (root + "/sub/link").c_str()));
        ASSERT_EQ(0, lsetxattr((root + "/top.txt").c_str(), "user.tag", "t", 1, 0));
    }
    // Every path, type, mode and content of a tree, as the tools see it.
    std::string listing(const std::string& root) {
        // Paths are relative to root, so listings of a tree in two places can be compared as text.
        // Sorting removes the effect of directory order.
        return run("cd " + quote(root) +
                   " && find . -printf '%p %y %m %l\\n' | sort && find . -type f | sort | "
                   "xargs md5sum");
    }
    bool mounted = false;
};

TEST_F(CrossDeviceRenameTest, MovesAWholeTreeWithEveryByte) {
    makeTree(path("tree"), 300000);
    std::string before = listing(path("tree"));
    // The rename system call fails with EXDEV between file systems, so this move has to copy the
    // tree and then remove the source.
    ASSERT_EQ(0, FSUtils::rename(path("tree").c_str(), path("mnt/tree").c_str(), false));
    EXPECT_FALSE(FSUtils::fileExists(path("tree").c_str()));
    EXPECT_EQ(before, listing(path("mnt/tree")));
    std::string value;
    EXPECT_EQ(1, FileXattrs::get_xattr_data(path("mnt/tree/top.txt").c_str(), "user.tag", value,
                                            false));
    // Nothing but the tree is there, so no temporary name was left on the target side.
    EXPECT_EQ("tree\n", run("ls -A " + quote(path("mnt"))));
}

TEST_F(CrossDeviceRenameTest, FailedCopyKeepsTheSourceAndLeavesNothingBehind) {
    // 3 MiB do not fit the 1 MiB mount, so the copy runs out of space when some entries may
    // already have been made. The source may be removed only after the whole copy has succeeded.
    makeTree(path("tree"), 3 * 1024 * 1024);
    std::string before = listing(path("tree"));
    EXPECT_NE(0, FSUtils::rename(path("tree").c_str(), path("mnt/tree").c_str(), false));
    EXPECT_EQ(before, listing(path("tree")));
    EXPECT_EQ("", run("ls -A " + quote(path("mnt"))));
}
