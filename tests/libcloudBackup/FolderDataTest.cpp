// The synced-folder model: its status bits and codes with their events,
// the root it makes, the attach with its key and transfer defaults, the
// exclusions, the knowledge of an empty cache, and lifted exclusions.
#include "tests/libcloudBackup/FolderTestEngine.h"

#include "common/StringUtils.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerEventRecorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

using namespace foldertest;

namespace {

// Stands for an owner other than the user running the tests. Giving a directory to another user
// takes root's rights, so the tests that do it stop at their chown when run without them.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Lower case on both sides lets the keys be compared as text with the normalised output of
// openssl.
std::string hex(const char* bytes, size_t length) {
    return StringUtils::toLower(StringUtils::hexEncode(bytes, static_cast<unsigned>(length)));
}

class FolderDataTest : public FolderFixture {};

// bits holds the status flags as stored, and code the one number derived from them for display;
// both are checked because several flags can share the status while one code is shown.
struct ConstructionCase {
    const char* label;
    bool withPath;
    bool refused;
    uint32_t bits;
    int code;
    bool shouldAttach;
};

TEST_F(FolderDataTest, ConstructionSetsTheStartStatus) {
    const ConstructionCase cases[] = {
        {"with a local path", true, false, FOLDER_CREATED, 0, true},
        {"without a local path", false, false, FOLDER_NO_LOCAL_PATH, 9, false},
        {"refused to its user", true, true, FOLDER_NO_PERMISSION, 7, false},
    };
    for (const ConstructionCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Gives each case a path of its own: "casep", "casen" and "casepr". The second is never
        // handed on, as that case passes an empty path.
        const std::string path = temp / (std::string("case") + (c.withPath ? "p" : "n") + (c.refused ? "r" : ""));
        if (c.refused) {
            // Its owner may read it but not change what lies in it.
            ASSERT_EQ(0, ::mkdir(path.c_str(), 0500));
            // The directory now belongs to another user and, with mode 0500, lacks write
            // permission even for that owner.
            ASSERT_EQ(0, ::chown(path.c_str(), kNobody, kNogroup));
            // Others may pass through the temporary directory, so a refusal comes from the
            // folder's own mode and not from its parent's.
            ASSERT_EQ(0, ::chmod(temp.path().c_str(), 0755));
        }
        FolderData made(&engine, 7, "Docs", "/sync/Docs", c.withPath ? path : "", FolderScope{"private", "", "alice"},
                        false, true, std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
        EXPECT_EQ(c.bits, made.getStatus().getBits());
        EXPECT_EQ(c.code, made.getStatus().getStatus());
        EXPECT_EQ(c.shouldAttach, made.shouldAttachFolder());
    }
}

TEST_F(FolderDataTest, AttachResultsSetBitsAndCodes) {
    struct Case {
        int result;
        uint32_t bits;
        int code;
        bool shouldAttach;
    };
    const Case cases[] = {
        {1, FOLDER_ATTACH_REFUSED, 8, false},
        {3, FOLDER_NO_PERMISSION, 7, false},
        {4, FOLDER_ATTACH_FAILED, 5, true},
        {8, FOLDER_NO_EXTENDED_ATTRIBUTES, 14, true},
        {9, FOLDER_ATTACH_RESULT_9, 15, false},
    };
    // One folder goes through the whole table, so a result must replace the bits of the one
    // before. After result 1, for example, result 3 leaves FOLDER_NO_PERMISSION alone and not
    // both.
    FolderData& data = makeFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        data.setAttachFolderErrorMsg(c.result);
        EXPECT_EQ(c.bits, data.getStatus().getBits());
        EXPECT_EQ(c.code, data.getStatus().getStatus());
        // Results 4 and 8 leave the attach open for another try; 1, 3 and 9 rule it out.
        EXPECT_EQ(c.shouldAttach, data.shouldAttachFolder());
        EXPECT_EQ(c.code == 14, data.shareDoesNotSupportExtendedAttributes());
    }
}

TEST_F(FolderDataTest, EverySetterSendsOneEventWithTheCodesName) {
    FolderData& data = makeFolder(std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
    // Made after the folder, so that events from its construction are not counted.
    ServerEventRecorder events({"SyncFolderStatus"});
    CloudSyncFolderStatus& status = data.getStatus();
    // Two bits at once show the priority: the event names OutOfQuota, and LocalDiskFull comes up
    // when that bit is removed.
    status.setStatus(FOLDER_OUT_OF_QUOTA | FOLDER_LOCAL_DISK_FULL);
    status.removeStatus(FOLDER_OUT_OF_QUOTA);
    // Removes a bit that is already gone. The status stays the same, but an event is sent
    // nevertheless, which gives the second "LocalDiskFull" in the expected list.
    status.removeStatus(FOLDER_OUT_OF_QUOTA);
    status.addStatus(FOLDER_READ_ONLY_ERRORS);
    // Zero from the portal does not clear the disk and read-only bits, so the event still says
    // ReadOnlyFolderErrors. The portal's bit set next does not change the shown name either.
    status.setStatusFromPortal(0);
    status.setStatusFromPortal(FOLDER_NO_STORAGE_NODE);
    const std::vector<std::string> expected = {"OutOfQuota",           "LocalDiskFull", "LocalDiskFull",
                                               "ReadOnlyFolderErrors", "ReadOnlyFolderErrors",
                                               "ReadOnlyFolderErrors"};
    std::vector<std::string> seen;
    for (const auto& [id, params] : events.events()) {
        EXPECT_EQ("SyncFolderStatus", id);
        EXPECT_EQ(FolderFixture::kFolder, params.getAttribute("folderID").int64Value());
        EXPECT_STREQ("/sync/Docs", params.getAttribute("path").value(""));
        seen.push_back(params.getAttribute("status").value(""));
    }
    EXPECT_EQ(expected, seen);
    // The portal's value leaves the agent's own bits alone.
    EXPECT_EQ(FOLDER_LOCAL_DISK_FULL | FOLDER_READ_ONLY_ERRORS | FOLDER_NO_STORAGE_NODE, status.getBits());
    // With this bit alone the code is still STATUS_OK: a status can have bits set and show no
    // error.
    status.setStatus(FOLDER_NO_STORAGE_NODE);
    EXPECT_EQ(CloudSyncFolderStatus::STATUS_OK, status.getStatus());
}

TEST_F(FolderDataTest, PortalBitsSetTheEnginesErrorsAndRestart) {
    FolderData& data = makeFolder();
    // Two portal bits arrive in one call, yet a single engine error is expected from it, the one
    // for the storage node.
    data.setStatusFromPortal(FOLDER_NO_STORAGE_NODE | FOLDER_NO_DB_CONNECTION);
    data.setStatusFromPortal(FOLDER_CATALOG_READ_ONLY);
    data.setStatusFromPortal(FOLDER_BLOCKED_BY_PORTAL);
    // The last call is made with the engine marked as not running; the restart count below covers
    // the four calls together and must be 1.
    engine.running = false;
    data.setStatusFromPortal(FOLDER_NO_EXTENDED_ATTRIBUTES);
    const std::vector<std::pair<std::string, int>> errors = {{"No Storage Node available", 12},
                                                             {"Catalog in read only mode", 23}};
    EXPECT_EQ(errors, engine.syncErrors);
    EXPECT_EQ(1, engine.restarts);
}

TEST_F(FolderDataTest, MissingRootIsMadePrivateToItsParentsOwner) {
    const std::string parent = temp / "home";
    ASSERT_EQ(0, ::mkdir(parent.c_str(), 0755));
    // The parent gets an owner different from the process, so an owner merely inherited from the
    // running user would be noticed.
    ASSERT_EQ(0, ::chown(parent.c_str(), kNobody, kNogroup));
    ASSERT_EQ(0, ::chmod(temp.path().c_str(), 0755));
    FolderData& data = makeFolder(nullptr, parent + "/Docs");
    struct stat st;
    ASSERT_EQ(0, ::stat((parent + "/Docs").c_str(), &st));
    // The mask includes the set-id and sticky bits, so those must be clear as well as the rights
    // of group and others.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(kNobody, st.st_uid);
    EXPECT_EQ(kNogroup, st.st_gid);
    EXPECT_EQ(FOLDER_CREATED, data.getStatus().getBits());
}

TEST_F(FolderDataTest, MissingRootOfAFolderWithRowsIsNotMadeAgain) {
    // The row must exist before the folder is constructed, since that is when the decision about
    // the root is made. A recorded row means the folder had content once, and a new empty root
    // would no longer match it.
    add(synccachetest::FileRow("", "a.txt").folder(kFolder));
    FolderData& data = makeFolder();
    struct stat st;
    // The constructor must not have created the directory; reporting the missing path is the whole
    // reaction, and it also keeps the folder from attaching.
    EXPECT_NE(0, ::lstat(root.c_str(), &st));
    EXPECT_EQ(FOLDER_LOCAL_PATH_NOT_FOUND, data.getStatus().getBits());
    EXPECT_EQ(6, data.getStatus().getStatus());
    EXPECT_FALSE(data.shouldAttachFolder());
}

// A key wrapped the way the portal's other clients wrap it.
struct WrappedKey {
    std::array<char, FolderKeys::kKeyLen> key{};
    // A new salt for each instance, so a key wrapped by one does not depend on another's salt.
    std::string salt = FolderKeys::createSalt();
    std::string wrapped;
    WrappedKey() {
        FolderKeys::createFolderKey(key.data());
        std::array<char, FolderKeys::kKeyLen> kek{};
        // The key that wraps the folder key comes from an empty passphrase and the salt, so the
        // salt has to be handed over together with the wrapped key.
        FolderKeys::passphraseKey("", salt, kek.data());
        const std::string raw = FolderKeys::wrapFolderKey(kek.data(), key.data());
        // The wrapped key is raw binary; the folder takes it as base64 text.
        wrapped = StringUtils::base64Encode(raw.data(), static_cast<unsigned>(raw.size()));
    }
};

// Derives the same key with the openssl command, so the expected value does not come from the code
// under test. The parameters must match those of the folder: SHA-1, two iterations, an empty
// passphrase and 32 bytes. The salt is passed as hex because it may hold bytes that an argument
// cannot carry.
std::string opensslPbkdf2(const std::string& salt) {
    ChildProcess openssl({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA1", "-kdfopt", "pass:", "-kdfopt",
                          "hexsalt:" + hex(salt.data(), salt.size()), "-kdfopt", "iter:2", "PBKDF2"});
    std::string line = openssl.readLine(60);
    EXPECT_EQ(0, openssl.waitExit(60000));
    std::string out;
    // openssl prints the bytes separated by colons; "AB:CD" becomes "abcd", the form that hex
    // gives.
    for (char c : line)
        if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

TEST_F(FolderDataTest, WrappedKeyUnwrapsUnderTheEmptyPassphrasesKey) {
    FolderData& data = makeFolder();
    WrappedKey key;
    ASSERT_TRUE(data.setFolderEncryptedData(key.wrapped, key.salt));
    // Stops the test before the key is dereferenced below.
    ASSERT_NE(nullptr, data.getFolderKey());
    EXPECT_EQ(hex(key.key.data(), key.key.size()), hex(data.getFolderKey()->folderKey.data(), 32));
    EXPECT_EQ(opensslPbkdf2(key.salt), hex(data.getFolderKey()->keyEncryptionKey.data(), 32));
}

TEST_F(FolderDataTest, KeyThatDoesNotUnwrapFailsTheAttach) {
    FolderData& data = makeFolder();
    WrappedKey key;
    // One more character in the salt derives another wrapping key, so the wrapped data no longer
    // opens. The folder must then hold no key at all, and not a wrong one.
    EXPECT_FALSE(data.setFolderEncryptedData(key.wrapped, key.salt + "x"));
    EXPECT_EQ(nullptr, data.getFolderKey());
    // Without a folder key the attach is refused even though the result itself is acceptable, and
    // the failure shows in the status.
    EXPECT_FALSE(data.createCloudSyncFolder(DataSet(DataSet::OBJ), FileSyncConfiguration()));
    EXPECT_EQ(FOLDER_ATTACH_FAILED, data.getStatus().getBits());
    EXPECT_EQ(nullptr, data.getCloudFolder());
}

TEST_F(FolderDataTest, AttachTakesTheResultsParametersOrTheirDefaults) {
    struct Case {
        const char* label;
        const char* result;
        FileSyncConfiguration configuration;
        int blockKb, mapKb;
        bool fixed;
        MockFilesMode mock;
        bool compress;
        int method;
        bool encrypt;
        eFileSyncStatus rowStatus;
    };
    // Parameters missing from the result fall back to 64 KB blocks, 640000 KB map files,
    // compression method 0 and encryption on. "Snappy" gives method 1. The last two rows leave the
    // result empty, so the fixed block size and the mock file modes there come from the
    // configuration alone.
    const Case cases[] = {
        {"defaults", "<obj/>", {}, 64, 640000, false, MockFilesOff, true, 0, true, FILE_SYNC_PENDING},
        {"given",
         "<obj><att id=\"averageBlockSizeKb\"><val>128</val></att><att id=\"averageMapFileSizeKb\"><val>4096</val>"
         "</att><att id=\"fixedBlockSize\"><val>true</val></att><att id=\"enableMockFiles\"><val>true</val>"
         "</att><att id=\"shouldCompress\"><val>false</val></att><att id=\"compressionMethod\"><val>Snappy</val>"
         "</att><att id=\"shouldEncrypt\"><val>false</val></att><att id=\"isReadOnly\"><val>true</val></att>"
         "</obj>",
         {}, 128, 4096, true, MockFilesOn, false, 1, false, FILE_SYNC_FOLDER_READ_ONLY},
        {"configuration", "<obj/>", {true, true, false}, 64, 640000, true, MockFilesOn, true, 0, true,
         FILE_SYNC_PENDING},
        {"sparse", "<obj/>", {false, false, true}, 64, 640000, false, MockFilesSparse, true, 0, true,
         FILE_SYNC_PENDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FolderData& data = makeFolder();
        WrappedKey key;
        ASSERT_TRUE(data.setFolderEncryptedData(key.wrapped, key.salt));
        // Sets a failure first, so that the zero bits checked below prove that a successful attach
        // clears it.
        data.setAttachFolderErrorMsg(4);
        ASSERT_TRUE(data.createCloudSyncFolder(DataSet::fromXML(c.result), c.configuration));
        const CloudFolder* cloud = data.getCloudFolder();
        ASSERT_NE(nullptr, cloud);
        EXPECT_EQ(c.blockKb, cloud->getAverageBlockSizeKb());
        EXPECT_EQ(c.mapKb, cloud->getAverageMapFileSizeKb());
        EXPECT_EQ(c.fixed, cloud->isFixedBlockSize());
        EXPECT_EQ(c.mock, cloud->getMockFilesMode());
        EXPECT_EQ(c.compress, cloud->shouldCompress());
        EXPECT_EQ(c.method, cloud->getCompressionMethod());
        EXPECT_EQ(c.encrypt, cloud->shouldEncrypt());
        EXPECT_EQ("alice", cloud->getOwner());
        // A read-only folder gives its rows a status of their own; a writable one starts them as
        // pending.
        EXPECT_EQ(c.rowStatus, data.getFileSyncStatus());
        EXPECT_EQ(0u, data.getStatus().getBits());
        EXPECT_EQ(CloudSyncFolderStatus::STATUS_OK, data.getStatus().getStatus());
        // Drops the cloud folder again, so a later attach has to build a new one.
        data.resetSyncFolder();
        EXPECT_EQ(nullptr, data.getCloudFolder());
    }
}

TEST_F(FolderDataTest, ExcludedFoldersCoverTheirSubTreesOnly) {
    FolderData& data = makeFolder();
    // Leading slashes and backslashes are stripped, however many there are: "//a/b" is stored as
    // "a/b" and "\c" as "c".
    data.setExcludeFoldersList(DataSet::fromXML("<list><val>//a/b</val><val>\\c</val></list>"));
    EXPECT_EQ((std::set<std::string>{"a/b", "c"}), data.getExcludeFoldersList());
    struct Case {
        const char* path;
        bool excluded;
    };
    // The match ends at a path separator. "a/bc" begins with the text "a/b" but is a sibling and
    // not below it, and the parent "a" is not excluded through its child.
    for (const Case& c : {Case{"a/b", true}, Case{"a/b/c", true}, Case{"a/bc", false}, Case{"a", false},
                          Case{"c/d", true}, Case{"cd", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.excluded, data.isInExcludeFolders(c.path));
    }
    // The form with path and name joins them with a slash, so "a" and "b" hit the entry "a/b".
    EXPECT_TRUE(data.isInExcludeFolders("a", "b"));
    EXPECT_FALSE(data.isInExcludeFolders("a", "bc"));
}

TEST_F(FolderDataTest, EmptyKnowledgeHoldsTheVersionsHandedOutAsFailures) {
    // Hands out versions 1 to 5 without writing a row for them, so nothing in the cache accounts
    // for these numbers.
    for (int i = 0; i < 5; ++i) writer->getAndSetNextMaxVersionNumber();
    FolderData& data = makeFolder();
    SyncKnowledge* knowledge = data.getSyncKnowledge(reader.get());
    ASSERT_NE(nullptr, knowledge);
    ExceptionsRangeMap expected;
    // The five versions form one range for this device, kept as exceptions so that the knowledge
    // does not claim changes which no row holds.
    expected.insert(static_cast<ExceptionsTypes::ExceptionType>(1), kDevice, 1, 5);
    EXPECT_TRUE(expected == knowledge->getExceptions());
    // The second call returns the same object: the folder keeps its knowledge and does not rebuild
    // it on each request.
    EXPECT_EQ(knowledge, data.getSyncKnowledge(reader.get()));
}

// Healing re-derives from the cache only the bit the folder's code shows:
// rejected by policy for a writable folder, read-only errors for a
// read-only one; a bit of higher priority holds it off.
TEST_F(FolderDataTest, HealingFollowsTheCachesFailedFiles) {
    struct Case {
        const char* label;
        bool readOnly;
        uint32_t before;
        int rowSynced;
        uint32_t after;
    };
    // The folder's kind decides which bit is looked at. A writable folder therefore gains nothing
    // from a read-only row, and a read-only folder keeps the rejected bit even though no row
    // supports it any more.
    const Case cases[] = {
        {"no rejected file left", false, FOLDER_REJECTED_BY_POLICY, FILE_SYNC_IN_SYNC, 0},
        {"a rejected file left", false, FOLDER_REJECTED_BY_POLICY, FILE_SYNC_REJECTED_BY_POLICY,
         FOLDER_REJECTED_BY_POLICY},
        {"rejected behind out of quota", false, FOLDER_OUT_OF_QUOTA | FOLDER_REJECTED_BY_POLICY, FILE_SYNC_IN_SYNC,
         FOLDER_OUT_OF_QUOTA | FOLDER_REJECTED_BY_POLICY},
        {"writable folder with a read-only row", false, 0, FILE_SYNC_FOLDER_READ_ONLY, 0},
        {"read-only errors appear", true, 0, FILE_SYNC_FOLDER_READ_ONLY, FOLDER_READ_ONLY_ERRORS},
        {"read-only errors gone", true, FOLDER_READ_ONLY_ERRORS, FILE_SYNC_IN_SYNC, 0},
        {"read-only errors kept", true, FOLDER_READ_ONLY_ERRORS, FILE_SYNC_FOLDER_READ_ONLY, FOLDER_READ_ONLY_ERRORS},
        {"read-only behind a full disk", true, FOLDER_LOCAL_DISK_FULL, FILE_SYNC_FOLDER_READ_ONLY,
         FOLDER_LOCAL_DISK_FULL},
        {"read-only folder keeps the rejected bit", true, FOLDER_REJECTED_BY_POLICY, FILE_SYNC_IN_SYNC,
         FOLDER_REJECTED_BY_POLICY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one database, so the row of the previous case must go before the next is
        // added.
        exec("DELETE FROM files;");
        add(synccachetest::FileRow("docs", "a.txt").synced(c.rowSynced));
        FolderData& data = makeFolder();
        WrappedKey key;
        ASSERT_TRUE(data.setFolderEncryptedData(key.wrapped, key.salt));
        const std::string result = std::string("<obj><att id=\"isReadOnly\"><val>") +
                                   (c.readOnly ? "true" : "false") + "</val></att></obj>";
        ASSERT_TRUE(data.createCloudSyncFolder(DataSet::fromXML(result.c_str()), FileSyncConfiguration()));
        // Set after the attach, because a successful attach clears the bits and would wipe the
        // starting state of the case.
        data.getStatus().setStatus(c.before);
        data.healFolderStatus(reader.get());
        EXPECT_EQ(c.after, data.getStatus().getBits());
    }
}

TEST_F(FolderDataTest, LiftedExclusionRecordsFailuresAndForgetsTheRows) {
    DefaultCfgStoreHelper store(temp / "db.xml");
    database.db->initPersistent(1, &store);
    // The first two rows lie under the lifted folder "ex", one directly and one in a sub-folder;
    // the third lies outside it and must survive. Their two guids differ in device and number,
    // which shows later which of them is recorded.
    writer->insertToExcludeFilesTable(kFolder, FileGuid("dev", 1), FileGuid("other", 11), "ex", "a.txt");
    writer->insertToExcludeFilesTable(kFolder, FileGuid("dev", 2), FileGuid("other", 12), "ex/sub", "b.txt");
    writer->insertToExcludeFilesTable(kFolder, FileGuid("dev", 3), FileGuid("other", 13), "kept", "c.txt");
    // Two entries keyed by folder id, so that the check can be seen to use up its own entry and
    // leave that of folder 2.
    DataSet list = DataSet::fromXML(
        "<list><obj><att id=\"id\"><val>1</val></att><att id=\"folders\"><list><val>/ex</val></list></att></obj>"
        "<obj><att id=\"id\"><val>2</val></att><att id=\"folders\"><list><val>x</val></list></att></obj></list>");
    ASSERT_TRUE(database.db->setWithTransaction(FolderData::DELETED_EXCLUDE_FOLDERS_PATH, list));
    DataSet stored = database.read(FolderData::DELETED_EXCLUDE_FOLDERS_PATH);
    FolderData& data = makeFolder();
    // Loads the knowledge before the exclusion is lifted, so the check has to bring knowledge that
    // is already in memory up to date.
    data.getSyncKnowledge(reader.get());
    data.checkDeletedExcludeFolders(stored, reader.get(), writer.get());

    ExceptionsRangeMap expected;
    // The second guid of each row counts: versions 11 and 12 of "other" become one range of
    // exceptions. 13 is missing because its row is still excluded.
    expected.insert(static_cast<ExceptionsTypes::ExceptionType>(0), "other", 11, 12);
    EXPECT_TRUE(expected == data.getSyncKnowledge(reader.get())->getExceptions());
    SqliteStatement left(writer->db(), "SELECT path || '/' || name FROM excludeFiles ORDER BY path;");
    std::vector<std::string> remaining;
    while (left.step()) remaining.push_back(left.columnText(0));
    EXPECT_EQ((std::vector<std::string>{"kept/c.txt"}), remaining);
    DataSet after = database.read(FolderData::DELETED_EXCLUDE_FOLDERS_PATH);
    // Removing the entry from the stored list keeps the same exclusion from being processed again.
    EXPECT_EQ(DataSet::NullDataSet, after.findByPrimaryKey("1"));
    EXPECT_NE(DataSet::NullDataSet, after.findByPrimaryKey("2"));
    // The folder is marked for a scan once, although two rows were dropped.
    EXPECT_EQ((std::vector<long long>{kFolder}), engine.markedForScan);
}

}  // namespace
