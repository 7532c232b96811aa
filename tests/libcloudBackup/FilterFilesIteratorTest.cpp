// The filtered walk of one share over a generated tree: which entries come
// out (system folders, excluded folders, filter rules, symbolic links and
// stubs), that folders come before their contents, and the stop check on
// the fake clock.
#include "libcloudBackup/backupSets/FilterFilesIterator.h"

#include "common/FSUtils.h"
#include "common/LocalFS.h"
#include "fileSync/SyncProgCallback.h"
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace selection_tree;
namespace fs = std::filesystem;

const char kShare[] = "Share";

// A run whose stop is switched by the test; counts how often it is asked.
class StopSwitch : public SyncProgCallback {
public:
    eRSSyncStatus getSyncStatus() override {
        ++asked;
        return status;
    }
    eRSSyncStatus status = RS_SYNC_OK;
    int asked = 0;
};

// The generated share: relative path -> whether the walk must answer it.
class GeneratedShare {
public:
    explicit GeneratedShare(const std::string& root) : mRoot(root) {}

    // A folder with four files and, while depth lasts, two sub-folders;
    // everything below answered as expected unless selection says otherwise.
    void folder(const std::string& rel, int depth, bool answered, bool (*fileSelected)(const std::string&)) {
        // Creates missing parents too and accepts a folder that already exists, which the stub
        // folder relies on.
        fs::create_directories(mRoot + "/" + rel);
        mExpected[rel] = answered;
        for (const char* name : {"notes.txt", "photo.JPG", "run.log", "README"}) {
            const std::string path = rel + "/" + name;
            std::ofstream(mRoot + "/" + path) << path;
            // A file is expected only if its folder is answered and its own name passes. The
            // temporary stream closes at the end of the statement above, so the content is on disk
            // before the walk.
            mExpected[path] = answered && fileSelected(name);
        }
        if (depth == 0) return;
        // Each level doubles the folders: depth 3 makes 1 + 2 + 4 + 8 = 15 folders, and with four
        // files in each that is 75 entries.
        for (const char* sub : {"a", "b"}) folder(rel + "/" + sub, depth - 1, answered, fileSelected);
    }
    void link(const std::string& rel, const std::string& target, bool answered) {
        // The target is stored as given and resolves from the link's own folder, so ".." in "docs"
        // points at the top of the share.
        fs::create_symlink(target, mRoot + "/" + rel);
        mExpected[rel] = answered;
    }
    void file(const std::string& rel, bool answered) {
        std::ofstream(mRoot + "/" + rel) << rel;
        mExpected[rel] = answered;
    }

    std::set<std::string> expected() const {
        std::set<std::string> out;
        for (const auto& entry : mExpected)
            if (entry.second) out.insert(entry.first);
        return out;
    }
    // Counts unanswered entries too, so it gives the size of the tree and not of the expected
    // result.
    size_t size() const { return mExpected.size(); }

private:
    std::string mRoot;
    std::map<std::string, bool> mExpected;
};

bool anyFile(const std::string&) { return true; }
// The name is in capitals while the rule asks for "jpg", so the walk must compare types without
// regard to case.
bool jpegOnly(const std::string& name) { return name == "photo.JPG"; }

class FilterFilesIteratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        GeneratedShare share(mDir.path());
        share.folder("docs", 3, true, anyFile);
        // The sub-folders are answered although no folder is a jpg: the rule on "photos" picks
        // files and leaves folders in, or their pictures could not be reached.
        share.folder("photos", 3, true, jpegOnly);
        share.folder("tmp", 1, false, anyFile);
        // System folders stay out at any depth; "dev" only at the top.
        for (const char* skipped : {".zovra", ".Trash", "dev"}) share.folder(skipped, 1, false, anyFile);
        for (const char* nested : {"docs/a/.zovra", "docs/a/.Trash"}) share.folder(nested, 1, false, anyFile);
        share.folder("docs/b/dev", 1, true, anyFile);
        // A link is an entry of its own: answered, never followed (this one
        // would loop).
        share.link("docs/loop", "..", true);
        share.link("photos/latest.jpg", "a/photo.JPG", true);
        // Unlike a real sub-folder, a link to one has to pass the rule by its own name, and
        // "album" has no jpg type.
        share.link("photos/album", "a", false);
        share.file("top.txt", true);
        share.file("top.log", false);
        // Marking the folder may fail on this file system. It is then removed again, as an
        // unmarked folder would be an ordinary entry that the expected set does not know.
        mStubbed = fs::create_directory(mDir / "stubbed") && FSUtils::setStub((mDir / "stubbed").c_str(), true) == 0;
        if (mStubbed) share.folder("stubbed", 0, false, anyFile);
        else fs::remove(mDir / "stubbed");
        mExpected = share.expected();
        mEntries = share.size();

        mInclude = dir("root", false,
                       {dir(kShare, true, {withRules(leaf("photos", true), {rule("FileType", "IsOperator", "jpg")})})});
        // The "*.log" pattern works only at the level where it stands: "top.log" is left out, but
        // "docs/run.log" is still expected.
        mExclude = dir("root", false, {dir(kShare, false, {leaf("tmp", true), leaf("*.log", true)})});
        compileRules(mInclude, mRules);
    }

    // The iterator gets plain pointers to the top entry and the callback, so the fixture and the
    // test must keep both alive during the walk.
    std::unique_ptr<FilterFilesIterator> walk(StopSwitch* callback) {
        return std::make_unique<FilterFilesIterator>(mTop.get(), kShare, mInclude, mExclude, callback, nullptr,
                                                     nullptr);
    }

    // The order of these three matters: the file system is built on the directory's path, and the
    // top entry comes from the file system.
    TempDir mDir;
    LocalFS mFs{mDir.path(), false};
    std::unique_ptr<File> mTop{mFs.getFile("")};
    std::set<std::string> mExpected;
    size_t mEntries = 0;
    bool mStubbed = false;
    DataSet mInclude;
    DataSet mExclude;
    FilterRulesVec mRules;
};

}  // namespace

TEST_F(FilterFilesIteratorTest, YieldsExactlyTheSelectedEntriesFoldersFirst) {
    // The generator makes 260 entries, or 265 with the stub folder. The check keeps a tree that
    // failed to build from passing as a match of two small sets.
    ASSERT_GE(mEntries, 250u);
    StopSwitch callback;
    auto it = walk(&callback);

    // The walk starts with the share's top itself. It stays out of "seen", and its empty name
    // starts "foldersSeen" so that top-level entries find their parent.
    ASSERT_EQ(it->next(), mTop.get());
    std::set<std::string> seen;
    std::set<std::string> foldersSeen{""};
    while (File* file = it->next()) {
        const std::string rel = file->getRelFileName();
        EXPECT_TRUE(seen.insert(rel).second) << "twice: " << rel;
        EXPECT_TRUE(foldersSeen.count(file->getRelFolder())) << rel << " before its folder";
        if (file->getInfo().type == FSUtils::DIR_TYPE) foldersSeen.insert(rel);
    }
    // Comparing whole sets catches a missing entry as well as one too many.
    EXPECT_EQ(seen, mExpected);
    EXPECT_EQ(it->next(), nullptr);
    // Comes last, so everything else has been checked before the test reports itself skipped.
    if (!mStubbed) GTEST_SKIP() << "no user extended attributes here: the stub folder was not checked";
}

TEST_F(FilterFilesIteratorTest, FileRecordsCarryTheShareFolderTypeSizeAndDay) {
    const struct {
        const char* folder;
        const char* name;
        const char* pathName;
        const char* type;
    } cases[] = {
        {"", "top.txt", "Share", "txt"},
        {"docs/a", "README", "Share/docs/a", ""},
        {"photos/b", "photo.JPG", "Share/photos/b", "JPG"},
    };
    StopSwitch callback;
    auto it = walk(&callback);
    for (const auto& c : cases) {
        File file;
        // The entry is set up by hand, so the record does not depend on how far the walk has come.
        file.setFile(c.folder, c.name, &mFs);
        DataSet record(DataSet::OBJ, "File");
        it->createDataSetFile(&file, record);
        EXPECT_STREQ(record.get("PathName").value(), c.pathName) << c.name;
        EXPECT_STREQ(record.get("FileType").value(), c.type) << c.name;
        // Sizes are in whole KB, and each file holds just its own path: "docs/a/README" is 13
        // bytes, which gives 0.
        EXPECT_STREQ(record.get("FileSize").value(), "0") << c.name;
        EXPECT_EQ(std::string(record.get("LastModified").value()).size(), 10u) << c.name;
        // The record already carries size and day, so it must not ask the rule to look them up on
        // disk again.
        EXPECT_FALSE(record.isExist("QueryThefilesystem")) << c.name;
    }
}

TEST_F(FilterFilesIteratorTest, StopIsSeenAtTheNextCheckThreeSecondsOnAndHolds) {
    FakeClock clock;
    StopSwitch callback;
    auto it = walk(&callback);

    // Walk into a sub-folder: the first entry asked the run once.
    File* file = it->next();
    while (file && file->getRelFolder().empty()) file = it->next();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(callback.asked, 1);

    callback.status = RS_SYNC_CANCELLED;
    clock.advance(2);
    // Only 2 seconds have passed since the last question, so the cancelled status goes unnoticed
    // and the walk goes on.
    EXPECT_NE(it->next(), nullptr);
    EXPECT_EQ(callback.asked, 1);

    clock.advance(1);
    // At 3 seconds the status is asked again and the walk ends, though entries are left.
    EXPECT_EQ(it->next(), nullptr);
    EXPECT_EQ(callback.asked, 2);
    callback.status = RS_SYNC_OK;
    clock.advance(10);
    // The stop is remembered: even with a good status and 10 more seconds, the walk neither
    // resumes nor asks again.
    EXPECT_EQ(it->next(), nullptr);
    EXPECT_EQ(callback.asked, 2);
}
