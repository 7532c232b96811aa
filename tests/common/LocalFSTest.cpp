/*
 * Exercises LocalFS, the files and iterators it hands out, and two variants that list without
 * reading a real folder tree. Most tests build a small tree in a scratch folder, point a LocalFS
 * at it and compare what the iterator or the return code says with the state on disk. Access
 * decisions go through the AuthZAccess singleton, so the user set there decides what a checked
 * listing shows and whether a delete, rename or copy is allowed. The mount table is redirected
 * through Paths in the same process-wide manner, and the fixture resets both after each test.
 */
#include "common/LocalFS.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/AuthZAccess.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/FileInputStream.h"
#include "common/FileOutputStream.h"
#include "common/NetworkSharesHandler.h"
#include "common/Paths.h"
#include "common/SimulatorRandomLocalFS.h"
#include "common/SystemLocalFS.h"
#include "tests/common/FsTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

// Takes ownership of the raw iterator and drains it. The names go into a set because a folder is
// read in no particular order.
std::set<std::string> names(LocalFilesIterator* raw) {
    std::unique_ptr<LocalFilesIterator> it(raw);
    std::set<std::string> seen;
    while (it->nextImpl()) seen.insert(it->getFile().getName());
    return seen;
}

// Gives each test its own scratch folder and starts it with the effective user as the client, so
// that access checks run against an account that exists.
class LocalFSTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The effective user is the one the kernel applies to the files created below, so its name
        // has to match for the checks to agree with the disk.
        passwd* pw = getpwuid(geteuid());
        ASSERT_NE(nullptr, pw);
        AuthZAccess::instance()->setAuthzClientContext(pw->pw_name);
    }
    void TearDown() override {
        // The singleton and the path overrides outlive the fixture; left as they are, they would
        // change the outcome of later tests in the same process.
        AuthZAccess::instance()->setAuthzClientContext("");
        Paths::clearOverrides();
    }
    TempDir dir;
};

}  // namespace

TEST(LocalFSParseTest, SplitsFullPathsUnderTheRoot) {
    LocalFS fs("/data", false);
    // The root is stripped only at a component boundary: "/data/a/b.txt" gives folder "a", while
    // "/database/x" merely shares the first letters and keeps its whole folder "/database".
    struct Case {
        const char* full;
        const char* folder;
        const char* name;
    } cases[] = {
        {"/data/a/b.txt", "a", "b.txt"}, {"/data/b.txt", "", "b.txt"}, {"/data", "", ""},
        {"/data/", "", ""},              {"/other/x", "/other", "x"},   {"/database/x", "/database", "x"},
    };
    for (const Case& c : cases) {
        // The question marks prove that both results are written even when the answer is an empty
        // string.
        std::string folder = "?", name = "?";
        fs.parseFullFileName(c.full, folder, name);
        EXPECT_EQ(c.folder, folder) << c.full;
        EXPECT_EQ(c.name, name) << c.full;
    }
}

TEST(LocalFSParseTest, ErrorTextsAndCodeConversion) {
    LocalFS fs("", false);
    EXPECT_EQ("Permission error", fs.getFileSystemErrorMsg(FS_RC_PERMISSION));
    EXPECT_EQ("File locked", fs.getFileSystemErrorMsg(FS_RC_LOCKED));
    EXPECT_EQ("Invalid file name", fs.getFileSystemErrorMsg(FS_RC_INVALID_NAME));
    EXPECT_EQ("File exist", fs.getFileSystemErrorMsg(FS_RC_EXISTS));
    // 42 is no enumerator, and such a value must get the general text.
    EXPECT_EQ("File system error", fs.getFileSystemErrorMsg(static_cast<eFileSystemRC>(42)));
    struct Case {
        int in;
        eFileSystemRC out;
    } cases[] = {{0, FS_RC_SUCCESS}, {1, FS_RC_LOCKED}, {2, FS_RC_INVALID_NAME}, {3, FS_RC_ERROR}, {-1, FS_RC_ERROR}};
    // Only 0, 1 and 2 have a meaning of their own; 3 and -1 show that codes on either side become
    // FS_RC_ERROR.
    for (const Case& c : cases) EXPECT_EQ(c.out, LocalFS::convertToFilesystemRc(c.in)) << c.in;
}

TEST_F(LocalFSTest, FileFromARelativePathKeepsItWholeAsName) {
    LocalFS fs(dir.path(), false);
    ASSERT_EQ(0, mkdir((dir / "a").c_str(), 0755));
    dir.writeFile("a/b.txt", "hello");
    // This constructor does not split the path at the slash, unlike setFile, which takes folder
    // and name apart. The full name on disk is the same either way.
    File file("a/b.txt", &fs);
    EXPECT_EQ("", file.getRelFolder());
    EXPECT_EQ("a/b.txt", file.getName());
    EXPECT_EQ(dir / "a/b.txt", file.getFullFileName());
    EXPECT_EQ(FSUtils::FILE_TYPE, file.getInfo().type);
    std::unique_ptr<FileInputStream> in(file.getInputFile());
    ASSERT_NE(nullptr, in);
    char buffer[8];
    // Eight bytes are asked for and five exist, so a short count is a normal result at the end of
    // the file.
    EXPECT_EQ(5, in->read(buffer, 8));
}

TEST_F(LocalFSTest, BackupableSkipsSystemFolders) {
    LocalFS fs(dir.path(), false);
    for (const char* folder : {".zovra", "proc", "deep", "deep/.zovra", "deep/proc", "lost+found"})
        ASSERT_EQ(0, mkdir((dir / folder).c_str(), 0755));
    dir.writeFile("proc-file", "");
    // ".zovra" is refused in the root and in a subfolder. "proc" is refused in the root only, so
    // "deep/proc" stays in the backup. The comparison is with the whole name, which is why
    // "proc-file" passes.
    struct Case {
        const char* folder;
        const char* name;
        bool backupable;
    } cases[] = {{"", ".zovra", false}, {"deep", ".zovra", false}, {"", "proc", false},
                 {"deep", "proc", true}, {"", "lost+found", false}, {"", "deep", true},
                 {"", "proc-file", true}};
    for (const Case& c : cases) {
        File file;
        file.setFile(c.folder, c.name, &fs);
        EXPECT_EQ(c.backupable, file.isBackupable()) << c.folder << "/" << c.name;
    }
}

TEST_F(LocalFSTest, CreateDirMakesMissingPartsAndRequiresAFolder) {
    LocalFS fs(dir.path(), false);
    ASSERT_EQ(0, mkdir((dir / "x").c_str(), 0700));
    EXPECT_TRUE(fs.createDir("x/y"));
    // The part that was missing gets 0755, while the existing parent keeps its 0700.
    EXPECT_EQ(0755u, fstest::modeOf(dir / "x/y"));
    EXPECT_EQ(0700u, fstest::modeOf(dir / "x"));
    // An existing folder counts as success, so callers need not test for it first.
    EXPECT_TRUE(fs.createDir("x/y"));
    dir.writeFile("file", "");
    // A plain file in the way is a failure, both as the last part of the path and as a parent.
    EXPECT_FALSE(fs.createDir("file"));
    EXPECT_FALSE(fs.createDir("file/below"));
    ASSERT_EQ(0, symlink("x", (dir / "tox").c_str()));
    // A link to a folder is accepted as a parent, and the new folder appears in the link's target.
    EXPECT_TRUE(fs.createDir("tox/z"));
    EXPECT_EQ(FSUtils::DIR_TYPE, FSUtils::getFileType((dir / "x/z").c_str()));
}

TEST_F(LocalFSTest, FreeNameWorksOnTheLastComponentOnly) {
    LocalFS fs(dir.path(), false);
    ASSERT_EQ(0, mkdir((dir / "v1.2").c_str(), 0755));
    for (const char* name : {"a.txt", "a-1.txt", "archive.tar.gz", "notes", "v1.2/notes",
                             "v1.2/notes-1", "report-9.txt", "x1.txt", "x1-1.txt"})
        dir.writeFile(name, "");
    // n is the first number to try once the plain name is taken. For "a.txt" with 1, both "a.txt"
    // and "a-1.txt" exist, so the answer is "a-2.txt". The number goes before the last dot, and
    // the dot in the folder "v1.2" must not be mistaken for one. An ending such as "-9" is
    // replaced, giving "report-10.txt", but the 1 of "x1" has no dash and belongs to the name.
    struct Case {
        const char* folder;
        const char* name;
        int n;
        const char* expected;
    } cases[] = {
        {"", "a.txt", 1, "a-2.txt"},
        {"", "archive.tar.gz", 1, "archive.tar-1.gz"},
        {"", "notes", 1, "notes-1"},
        {"v1.2", "notes", 1, "notes-2"},
        {"", "free.txt", 1, "free.txt"},
        {"", "report-9.txt", 10, "report-10.txt"},
        {"", "x1.txt", 1, "x1-2.txt"},
    };
    for (const Case& c : cases) {
        std::string folder = c.folder[0] ? dir / c.folder : dir.path();
        std::string found = fs.FindNextAvailableFileName(folder, c.name, c.n);
        EXPECT_EQ(c.expected, found) << c.folder << "/" << c.name;
        EXPECT_FALSE(FSUtils::fileExists((folder + "/" + found).c_str())) << found;
    }
    std::string full = dir / "v1.2/notes";
    // This overload takes a full path and rewrites it in place, leaving the folder part as it was.
    fs.FindNextAvailableFileName(full, 1);
    EXPECT_EQ(dir / "v1.2/notes-2", full);
}

TEST_F(LocalFSTest, ListingSkipsDrWatsonAndThrowsOnAMissingFolder) {
    LocalFS fs(dir.path(), true);
    dir.writeFile("one", "");
    dir.writeFile("Dr Watson", "");
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    dir.writeFile("sub/two", "");
    // "sub" is listed but its content is not, so the iterator does not descend by itself.
    EXPECT_EQ((std::set<std::string>{"one", "sub"}), names(fs.list(nullptr, false)));
    std::unique_ptr<LocalFilesIterator> sub(fs.list(std::string("sub"), nullptr, false));
    ASSERT_TRUE(sub->nextImpl());
    EXPECT_EQ("sub", sub->getFile().getRelFolder());
    EXPECT_EQ(dir / "sub/two", sub->getFile().getFullFileName());
    EXPECT_FALSE(sub->nextImpl());
    // Creating the iterator for a missing folder succeeds; the error only shows at the first
    // nextImpl, so a caller has to guard the loop and not just the call to list.
    std::unique_ptr<LocalFilesIterator> missing(fs.list(std::string("missing"), nullptr, false));
    try {
        missing->nextImpl();
        FAIL() << "listing a missing folder did not throw";
    } catch (const FilesIteratorFailedEx& e) {
        // A position of 0 means the message starts with this text; what follows it is left open.
        EXPECT_EQ(0u, std::string(e.what()).find("Files iterator failure: Failed to open dir "));
        EXPECT_EQ(dir / "missing", e.getFolder());
    }
}

TEST_F(LocalFSTest, ListingWithAccessChecksHidesWhatTheUserCannotRead) {
    LocalFS fs(dir.path(), true);
    dir.writeFile("one", "");
    // No account has this name, so nothing can be granted, and the listing comes back empty
    // instead of failing.
    AuthZAccess::instance()->setAuthzClientContext("no-such-user-h10");
    EXPECT_TRUE(names(fs.list(nullptr, false)).empty());
    AuthZAccess::instance()->setAuthzClientContext("");
    // The LocalFS is the same object as before. Only the client context has changed, so the user
    // is looked up when listing and not when the LocalFS is built.
    EXPECT_EQ((std::set<std::string>{"one"}), names(fs.list(nullptr, false)));
    LocalFS unchecked(dir.path(), false);
    EXPECT_EQ((std::set<std::string>{"one"}), names(unchecked.list(nullptr, false)));
}

TEST_F(LocalFSTest, ListingHidesWhatAnotherUserCannotReadOrEnter) {
    if (!fstest::isRoot()) GTEST_SKIP() << "checking as another user needs root";
    // "nobody" must be able to enter the scratch folder, otherwise everything would be hidden and
    // the test would prove nothing about single entries.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    dir.writeFile("open.txt", "x");
    dir.writeFile("secret.txt", "x");
    ASSERT_EQ(0, chmod((dir / "secret.txt").c_str(), 0600));
    ASSERT_EQ(0, mkdir((dir / "shut").c_str(), 0744));
    // The mode given to mkdir is cut by the umask, so it is set again here. Others must keep the
    // read bit, to show that the missing search bit alone hides the folder.
    ASSERT_EQ(0, chmod((dir / "shut").c_str(), 0744));
    ASSERT_EQ(0, mkdir((dir / "walkable").c_str(), 0755));
    ASSERT_EQ(0, symlink("shut", (dir / "toShut").c_str()));
    ASSERT_EQ(0, symlink("open.txt", (dir / "toOpen").c_str()));
    ASSERT_EQ(0, symlink("secret.txt", (dir / "toSecret").c_str()));
    AuthZAccess::instance()->setAuthzClientContext("nobody");
    LocalFS fs(dir.path(), true);
    // A folder needs search access too, also when reached through a link.
    EXPECT_EQ((std::set<std::string>{"open.txt", "walkable", "toOpen"}), names(fs.list(nullptr, false)));
    // Every folder on the way counts, not only the listed one.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0700));
    // "walkable" itself is still 0755; only its parent has become closed to "nobody".
    LocalFS below((dir / "walkable").c_str(), true);
    dir.writeFile("walkable/inside.txt", "x");
    EXPECT_TRUE(names(below.list(nullptr, false)).empty());
}

TEST_F(LocalFSTest, ListingChecksEveryEntryOfAFolderLargerThanOneBatch) {
    if (!fstest::isRoot()) GTEST_SKIP() << "checking as another user needs root";
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    // More entries than the listing reads ahead at a time, refused ones
    // spread through every batch.
    std::set<std::string> readable;
    // Every third file is closed to others: of the 700 files, 234 are refused and 466 remain. Sets
    // are compared and not just counts, so a decision applied to the wrong neighbour is noticed.
    for (int i = 0; i < 700; ++i) {
        const std::string name = "f" + std::to_string(i);
        dir.writeFile(name, "x");
        if (i % 3 == 0) {
            ASSERT_EQ(0, chmod((dir / name).c_str(), 0600));
        } else {
            readable.insert(name);
        }
    }
    AuthZAccess::instance()->setAuthzClientContext("nobody");
    LocalFS fs(dir.path(), true);
    EXPECT_EQ(readable, names(fs.list(nullptr, false)));
    AuthZAccess::instance()->setAuthzClientContext("");
    // A second pass with another context shows that the refused files were there all along.
    EXPECT_EQ(700u, names(fs.list(nullptr, false)).size());
}

TEST_F(LocalFSTest, ListingReadsTheAttributesItIsAskedFor) {
    if (!fstest::supportsUserXattrs(dir.path())) GTEST_SKIP() << "no user attributes on the scratch file system";
    ASSERT_EQ(0, FSUtils::createStubDir((dir / "stubDir").c_str()));
    ASSERT_EQ(0, FSUtils::createStubFile((dir / "stubFile").c_str(), 1000));
    dir.writeFile("data", "content");
    // This attribute has nothing to do with stubs, so "data" shows the difference between carrying
    // an attribute and being a stub.
    ASSERT_EQ(0, lsetxattr((dir / "data").c_str(), "user.note", "1", 1, 0));
    // Expected outcome for one reading mode: the entries reported with hasXattr and those reported
    // with isStub.
    struct Case {
        FSUtils::XattrReading reading;
        std::set<std::string> withXattr;
        std::set<std::string> stubs;
    };
    const Case cases[] = {
        {FSUtils::XATTR_PRESENCE, {"stubDir", "stubFile", "data"}, {"stubDir", "stubFile"}},
        // A file with data blocks is no stub, whatever it carries.
        {FSUtils::XATTR_STUB_MARKS, {"stubDir", "stubFile"}, {"stubDir", "stubFile"}},
        {FSUtils::XATTR_NONE, {}, {}},
    };
    LocalFS fs(dir.path(), false);
    for (const Case& c : cases) {
        std::unique_ptr<LocalFilesIterator> it(fs.list(nullptr, false));
        // The mode is chosen on a fresh iterator before its first step, because entries are filled
        // in as they are read.
        it->setXattrReading(c.reading);
        std::set<std::string> withXattr, stubs;
        while (it->nextImpl()) {
            const File& entry = it->getFile();
            struct stat st;
            // lstat looks at the entry itself and does not follow links.
            ASSERT_EQ(0, lstat(entry.getFullFileName().c_str(), &st));
            EXPECT_EQ(static_cast<uint64_t>(st.st_ino), entry.getInfo().inode) << entry.getName();
            // Folders are reported with size 0, although lstat gives a size for them too.
            EXPECT_EQ(static_cast<uint64_t>(S_ISDIR(st.st_mode) ? 0 : st.st_size), entry.getInfo().size);
            if (entry.getInfo().hasXattr) withXattr.insert(entry.getName());
            if (entry.getInfo().isStub) stubs.insert(entry.getName());
        }
        EXPECT_EQ(c.withXattr, withXattr) << c.reading;
        EXPECT_EQ(c.stubs, stubs) << c.reading;
    }
}

TEST_F(LocalFSTest, NetworkMountsAreSkippedWhenExcluded) {
    ASSERT_EQ(0, mkdir((dir / "share").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir / "local").c_str(), 0755));
    // The folder stands in for a mount point: a mount table naming it as an
    // NFS export puts its device in the cache.
    dir.writeFile("mounts", "server:/export " + (dir / "share") + " nfs rw 0 0\n");
    Paths::setOverride(PathId::MountTable, dir / "mounts");
    NetworkSharesHandler handler;
    LocalFS fs(dir.path(), false);
    EXPECT_EQ((std::set<std::string>{"share", "local", "mounts"}), names(fs.list(&handler, false)));
    // The same handler serves both listings, so the switch alone accounts for the difference.
    handler.setExcludeNetworkShares(true);
    // Both folders share the scratch file system's device, so both go.
    EXPECT_EQ((std::set<std::string>{"mounts"}), names(fs.list(&handler, false)));
}

TEST_F(LocalFSTest, DeleteRenameAndCopyAnswerCodesAndAskForAccess) {
    LocalFS fs(dir.path(), false);
    dir.writeFile("a", "data");
    EXPECT_EQ(FS_RC_SUCCESS, fs.copyFile("a", "b"));
    // "b" exists by now, and copying does not overwrite.
    EXPECT_EQ(FS_RC_ERROR, fs.copyFile("a", "b"));
    EXPECT_EQ(FS_RC_SUCCESS, fs.renameFile("b", "c"));
    EXPECT_EQ("data", dir.readFile("c"));
    EXPECT_EQ(FS_RC_ERROR, fs.renameFile("missing", "d"));
    EXPECT_EQ(FS_RC_SUCCESS, fs.deleteFile("c"));
    // Deleting a file that is already gone counts as success.
    EXPECT_EQ(FS_RC_SUCCESS, fs.deleteFile("c"));
    AuthZAccess::instance()->setAuthzClientContext("no-such-user-h10");
    // The LocalFS was built with false, which lifts the checks for listings, but these three
    // operations still ask whether the client may act.
    EXPECT_EQ(FS_RC_PERMISSION, fs.deleteFile("a"));
    EXPECT_EQ(FS_RC_PERMISSION, fs.renameFile("a", "e"));
    EXPECT_EQ(FS_RC_PERMISSION, fs.copyFile("a", "e"));
    EXPECT_TRUE(FSUtils::fileExists((dir / "a").c_str()));
}

TEST_F(LocalFSTest, OutputFilesDefaultPermissionsAndTempFiles) {
    LocalFS fs(dir.path(), false);
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    File file("sub/out.bin", &fs);
    std::unique_ptr<FileOutputStream> out(file.getOutputFile());
    char data[] = "abc";
    out->write(data, 3);
    out->close();
    // A new output file is private to its owner until its permissions are set.
    EXPECT_EQ(0600u, fstest::modeOf(dir / "sub/out.bin"));
    file.setFile("", "sub/out.bin", &fs);
    // A null argument selects the defaults, 0644 for a file and 0755 for a folder.
    file.setFilePermissions(nullptr);
    EXPECT_EQ(0644u, fstest::modeOf(dir / "sub/out.bin"));
    File folder("sub", &fs);
    folder.setFilePermissions(nullptr);
    EXPECT_EQ(0755u, fstest::modeOf(dir / "sub"));

    std::string tempPath;
    // The call also points the File at the temporary file, so the original name has to be
    // remembered by whoever wants to rename it back later.
    std::unique_ptr<FileOutputStream> temp(file.getOutputTempFile(tempPath, "wb"));
    temp->close();
    // The temporary file is placed in the folder of its target, so a later rename stays within one
    // file system.
    EXPECT_EQ(0u, tempPath.find(dir / "sub/.zovra.tmp"));
    EXPECT_EQ("sub/" + tempPath.substr(tempPath.rfind('/') + 1), file.getName());
    // The parent folder does not exist, and both calls report that by throwing, not by returning
    // null.
    File bad("no/such/place", &fs);
    EXPECT_THROW(bad.getOutputFile(), Exception);
    EXPECT_THROW(bad.getOutputTempFile(tempPath, "wb"), Exception);
}

// The path is split at its last slash into a root and one name, and the listing yields just that
// name. Without a slash the root is empty, and "/" leaves no name, so nothing is listed.
TEST(SystemLocalFSTest, ListsExactlyTheSelectedItem) {
    SystemLocalFS fs("/Users/bob/Documents");
    EXPECT_EQ("/Users/bob", fs.getLocalFSPath());
    EXPECT_EQ("Documents", fs.getSystemName());
    std::unique_ptr<LocalFilesIterator> it(fs.list(nullptr, false));
    ASSERT_TRUE(it->nextImpl());
    EXPECT_EQ("Documents", it->getFile().getName());
    EXPECT_FALSE(it->nextImpl());
    SystemLocalFS bare("name");
    EXPECT_EQ("", bare.getLocalFSPath());
    EXPECT_EQ("name", bare.getSystemName());
    SystemLocalFS root("/");
    std::unique_ptr<LocalFilesIterator> none(root.list(nullptr, false));
    EXPECT_FALSE(none->nextImpl());
}

TEST(SimulatorRandomLocalFSTest, ListsSyntheticFiles) {
    // Three files of 4 units each; the size of 4096 below shows that a unit is 1024 bytes.
    SimulatorRandomLocalFS fs(3, 4);
    std::unique_ptr<LocalFilesIterator> it(fs.list(nullptr, false));
    // A vector is used here because the order of the generated names is part of the check.
    std::vector<std::string> seen;
    while (it->nextImpl()) {
        EXPECT_EQ(4096u, it->getFile().getInfo().size);
        EXPECT_EQ(FSUtils::FILE_TYPE, it->getFile().getInfo().type);
        seen.push_back(it->getFile().getName());
    }
    EXPECT_EQ((std::vector<std::string>{"file1", "file2", "file3"}), seen);
}
