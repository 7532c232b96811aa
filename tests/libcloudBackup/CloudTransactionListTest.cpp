// The transaction's listing over all its volume caches: volume order, the
// fields a record takes from a row, the sync handle's close lock, and
// failing cache queries.
#include "libcloudBackup/backupSets/CloudTransaction.h"

#include "common/Exception.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"
#include "libcloudBackup/backupSets/SyncHandle.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Builds the attribute string of a row. Write time, mode, uid and gid are handed to the cache only
// inside this string, so a listing that shows them must have parsed it.
std::string attributesOf(FSUtils::fileType type, uint64_t size, int32_t mtime, uint16_t mode, uint32_t uid,
                         uint32_t gid, const std::string& name) {
    FSUtils::FileInfo info;
    info.type = type;
    info.size = size;
    info.writeTime = mtime;
    info.mode = mode;
    info.uid = uid;
    info.gid = gid;
    return CloudUtils::toString(info, name, false);
}

// Adds a file row under its parent folder. The path has no leading slash, and an empty path puts
// the entry at the top level. The digest is made from the name, so rows stay distinguishable.
void addRow(CloudCacheDB& cache, const std::string& path, const std::string& name, uint64_t size = 7) {
    const std::string attributes = attributesOf(FSUtils::FILE_TYPE, size, 1700000000, 0640, 501, 20, name);
    cache.insertFileCloudData(path, name, FSUtils::FILE_TYPE, attributes, "md5-" + name, 999);
}

// Runs the iterator to its end and gives each row as "path|name". The path is relative to the
// listed folder, so "|a1" lies directly in it and "sub|a2" one level below.
std::vector<std::string> drain(::CloudCacheIterator& it) {
    std::vector<std::string> rows;
    while (it.nextImpl()) rows.push_back(it.getCloudFile()->mPath + "|" + it.getCloudFile()->mName);
    return rows;
}

// Counts the handle's lock calls and can be closed.
class RecordingHandle : public SyncHandle {
public:
    bool isClosed() override {
        ++checks;
        return closed;
    }
    void lockClosed() override {
        // Taking the lock twice without a release in between fails the test, as does releasing it
        // when it is not held. This catches unbalanced paths that a mere count would miss.
        EXPECT_FALSE(held);
        held = true;
        ++locks;
    }
    void unLockClosed() override {
        EXPECT_TRUE(held);
        held = false;
    }
    bool closed = false;
    bool held = false;
    int locks = 0;
    int checks = 0;
};

// A cache whose listing, or whose second row, fails as a damaged index does.
class FailingCache : public CloudCacheDB {
public:
    // The flag chooses between the two failures: true makes list() itself throw, false lets the
    // listing start and fail at its second step. Inserting rows works normally in both cases.
    FailingCache(const std::string& folder, bool failOnList) : CloudCacheDB(folder, "cloudCache.db", false),
                                                               mFailOnList(failOnList) {}
    std::unique_ptr<::CloudCacheIterator> list(const std::string& folder, bool recursive) override {
        if (mFailOnList) throw Exception("list stmt error: bind path failed. path = " + folder);
        // The real listing is wrapped, so the first row is a genuine one from the database.
        return std::make_unique<OneRowThenFail>(CloudCacheDB::list(folder, recursive));
    }

private:
    class OneRowThenFail : public ::CloudCacheIterator {
    public:
        explicit OneRowThenFail(std::unique_ptr<::CloudCacheIterator> inner) : mInner(std::move(inner)) {}
        bool nextImpl() override {
            // The counter is compared before it is raised: the first call sees 0 and passes
            // through, the second sees 1 and throws, whether or not the inner listing has rows
            // left.
            if (mSteps++ > 0) throw Exception("Run backup again to rebuild invalid index");
            return mInner->nextImpl();
        }
        CloudFile* getCloudFile() override { return mInner->getCloudFile(); }

    private:
        std::unique_ptr<::CloudCacheIterator> mInner;
        int mSteps = 0;
    };
    bool mFailOnList;
};

class CloudTransactionListTest : public ::testing::Test {
protected:
    // Builds a transaction with just what a listing needs; shares, selections and the other
    // collaborators are empty or null. The map is passed by address, so it must outlive the
    // transaction. The handle may be null, and then the listing runs without a close lock.
    std::unique_ptr<CloudTransaction> transaction(const CloudCacheMap& caches, SyncHandle* handle = nullptr) {
        return std::make_unique<CloudTransaction>(handle, TransactionShares{ShareMap{}, VolumeMap{}, &caches, false},
                                                  SelectionTrees{DataSet(), DataSet()}, nullptr, nullptr, false, false,
                                                  nullptr);
    }
    TempDir temp;
};

TEST_F(CloudTransactionListTest, WithoutCachesTheListingIsEmpty) {
    CloudCacheMap none;
    auto t = transaction(none);
    // list() returns a plain pointer that the caller has to delete, hence the unique_ptr. It is
    // declared after the transaction and so is destroyed before it.
    std::unique_ptr<::CloudCacheIterator> it(t->list("/Docs", true));
    EXPECT_FALSE(it->nextImpl());
    // Stepping again past the end must keep returning false.
    EXPECT_FALSE(it->nextImpl());
}

TEST_F(CloudTransactionListTest, VolumesFollowEachOtherInNameOrder) {
    // Every cache uses the same file name, so each volume needs a folder of its own.
    TempDir a, b, c;
    CloudCacheDB first(a.path(), "cloudCache.db", false);
    CloudCacheDB middle(b.path(), "cloudCache.db", false);
    CloudCacheDB last(c.path(), "cloudCache.db", false);
    addRow(first, "", "Docs");
    addRow(first, "Docs", "a1");
    addRow(first, "Docs/sub", "a2");
    addRow(middle, "Other", "b1");  // nothing under "Docs" on this volume
    addRow(last, "Docs", "c1");
    addRow(last, "", "Elsewhere");
    // Letter case does not decide the order: "beta" sorts between the two.
    CloudCacheMap caches{{"Alpha", &first}, {"beta", &middle}, {"Gamma", &last}};
    auto t = transaction(caches);

    // The folder is given with a leading slash here and without one below; both must find the same
    // rows.
    std::unique_ptr<::CloudCacheIterator> flat(t->list("/Docs", false));
    EXPECT_EQ((std::vector<std::string>{"|a1", "|c1"}), drain(*flat));
    std::unique_ptr<::CloudCacheIterator> deep(t->list("Docs", true));
    // The recursive listing finishes the first volume, subfolder included, before the last
    // volume's "c1" follows.
    EXPECT_EQ((std::vector<std::string>{"|a1", "sub|a2", "|c1"}), drain(*deep));
    std::unique_ptr<::CloudCacheIterator> top(t->list("", false));
    // An empty folder name lists the top level. "Other" is missing because the middle volume only
    // has a row for its child "b1" and none for the folder itself.
    EXPECT_EQ((std::vector<std::string>{"|Docs", "|Elsewhere"}), drain(*top));
}

TEST_F(CloudTransactionListTest, RecordsTakeOnlyTheRowsListedFields) {
    CloudCacheDB cache(temp.path(), "cloudCache.db", false);
    const std::string attributes = attributesOf(FSUtils::DIR_TYPE, 4096, 1600000000, 0755, 501, 20, "pics");
    cache.insertFileCloudData("Docs", "pics", FSUtils::DIR_TYPE, attributes, "digest", 12345);
    CloudCacheMap caches{{"vol", &cache}};
    auto t = transaction(caches);
    std::unique_ptr<CloudTransaction::CloudCacheIterator> it(t->list("Docs", false));
    ASSERT_TRUE(it->nextImpl());
    // This refers to the iterator's current record, so the fields are checked before the next step
    // is taken.
    const CloudFile& f = *it->getCloudFile();
    // The row was stored under "Docs", which is the listed folder, so its relative path is empty.
    EXPECT_EQ("", f.mPath);
    EXPECT_EQ("pics", f.mName);
    EXPECT_EQ("digest", f.mMd5);
    EXPECT_EQ(attributes, f.mAttributes);
    EXPECT_EQ(FSUtils::DIR_TYPE, f.mFileInfo.type);
    EXPECT_EQ(1600000000, f.mFileInfo.writeTime);
    // The mask keeps the permission bits only, so file type bits in the mode would not disturb the
    // comparison.
    EXPECT_EQ(0755, f.mFileInfo.mode & 07777);
    EXPECT_EQ(501u, f.mFileInfo.uid);
    EXPECT_EQ(20u, f.mFileInfo.gid);
    // Not carried over: the row's size column, full path and new-file flag.
    EXPECT_EQ(0, f.mSize);
    EXPECT_EQ("", f.mFullPath);
    EXPECT_FALSE(f.mIsNew);
    EXPECT_FALSE(it->nextImpl());
}

TEST_F(CloudTransactionListTest, EveryStepHoldsTheCloseLockAndAClosedHandleEndsTheListing) {
    CloudCacheDB cache(temp.path(), "cloudCache.db", false);
    addRow(cache, "Docs", "a");
    addRow(cache, "Docs", "b");
    CloudCacheMap caches{{"vol", &cache}};
    RecordingHandle handle;
    auto t = transaction(caches, &handle);
    std::unique_ptr<::CloudCacheIterator> it(t->list("Docs", false));
    ASSERT_TRUE(it->nextImpl());
    EXPECT_EQ("a", it->getCloudFile()->mName);
    // Making the listing and taking its first step together lock once, and the lock is free again
    // between steps.
    EXPECT_EQ(1, handle.locks);
    EXPECT_FALSE(handle.held);

    handle.closed = true;
    // A closed handle looks like an ordinary end of the listing to the caller: false, with no
    // exception. The closed state is looked at under the lock, so the count still goes up to 2 and
    // the lock is given back.
    EXPECT_FALSE(it->nextImpl());
    EXPECT_EQ(2, handle.locks);
    EXPECT_FALSE(handle.held);
    // The row still pending was not read: reopening shows it.
    handle.closed = false;
    EXPECT_TRUE(it->nextImpl());
    EXPECT_EQ("b", it->getCloudFile()->mName);
}

TEST_F(CloudTransactionListTest, AFailingCacheQueryIsThrownOnNotTakenForTheEnd) {
    TempDir other;
    CloudCacheDB good(other.path(), "cloudCache.db", false);
    addRow(good, "Docs", "z");
    {
        // The second volume's listing cannot be made.
        FailingCache broken(temp.path(), true);
        // Name order puts the good volume first. Its row "z" arrives normally, and the failure
        // shows only when the second step moves on to "b", so a volume's listing is not made
        // before its turn comes.
        CloudCacheMap caches{{"a", &good}, {"b", &broken}};
        RecordingHandle handle;
        auto t = transaction(caches, &handle);
        std::unique_ptr<::CloudCacheIterator> it(t->list("Docs", false));
        ASSERT_TRUE(it->nextImpl());
        EXPECT_THROW(it->nextImpl(), Exception);
        // The lock must be released even when the step leaves by an exception; otherwise the
        // handle would stay locked.
        EXPECT_FALSE(handle.held);
    }
    {
        // A step of the first volume fails after one row.
        FailingCache broken(temp.path(), false);
        addRow(broken, "Docs", "a");
        addRow(broken, "Docs", "b");
        // The failing volume comes first this time. Its error must reach the caller, and the
        // listing must not skip ahead to "z" on the good volume as if "a" were the last row.
        CloudCacheMap caches{{"a", &broken}, {"b", &good}};
        auto t = transaction(caches);
        std::unique_ptr<::CloudCacheIterator> it(t->list("Docs", false));
        ASSERT_TRUE(it->nextImpl());
        EXPECT_EQ("a", it->getCloudFile()->mName);
        EXPECT_THROW(it->nextImpl(), Exception);
    }
}

}  // namespace
