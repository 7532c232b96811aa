// Seeding to a local folder: the archive parts, the companion file and the
// key only the portal's private key unwraps (checked with openssl and
// bsdtar), the run's status and history, a stop during the copy, a file
// changed while read, the refused targets, and that only the run's own
// files are ever removed.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "common/Exception.h"
#include "common/FileUtils.h"
#include "common/InputStream.h"
#include "libcloudBackup/backup/SeedingTask.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/support/TestCertificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

using namespace syncmoduletest;
using namespace selection_tree;

namespace {

// Runs real seedings from a temporary source folder into a temporary target and inspects what is
// left on disk. The module is replaced by one that counts snapshots and hands out a public key
// made for the test, and the task by one that calls a hook before each file is opened, so a test
// can act in the middle of a copy. Archives are joined from their parts, decrypted and listed with
// outside tools, which keeps the checks independent of the code that wrote them.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void spit(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Looks at the name itself and follows no link, so a link whose target is gone still exists. The
// removal test needs this to see the link and its target apart.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned, since a negative char would give a negative index after the shift.
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// A module whose storage preparation is immediate and whose portal key the
// test made.
class SeedingModule : public TestSyncModule {
public:
    using TestSyncModule::TestSyncModule;
    int createSnapshot(DataSet&, DataSet&, DataSet&, DataSet&, SyncProgCallback*, FilterRulesVec&) override {
        // Counted here and in deleteSnapshot(), so a test can see that each snapshot taken was
        // given back, and that a refused run took none.
        ++snapshots;
        return 0;
    }
    int deleteSnapshot(bool) override {
        ++released;
        return 0;
    }
    std::string getPortalPublicKeyDer() override { return publicKey; }
    // Keeps the three share tables in step under the module's own lock. The volume is mapped to
    // itself. A name set twice would be replaced in the map but listed twice in mShareList.
    void setShare(const std::string& name, const std::string& path, const std::string& volume) {
        std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
        mShareMap[name] = ShareData{path, volume};
        mVolumeMap[volume] = volume;
        mShareList.push_back(name);
    }
    int snapshots = 0;
    int released = 0;
    std::string publicKey;
};

// The run with a hook on each file it opens.
class HookedSeedingTask : public SeedingTask {
public:
    using SeedingTask::SeedingTask;
    std::function<void(const std::string&)> onOpen;

protected:
    std::unique_ptr<InputStream> openContent(const std::string& path) override {
        // The hook runs before the real open: the run has already chosen the file but has not read
        // any of it.
        if (onOpen) onOpen(path);
        return SeedingTask::openContent(path);
    }
};

// Builds the source tree, a target that already holds files of others, and the portal's key pair,
// and offers a full run and a decryption as single calls.
class SeedingTaskTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        seeding = new SeedingModule(database.db, true);
        module.reset(seeding);
        module->schedule = database.db->construct("Schedule");
        startDatabase();
        // Parts of 1 MiB make a source of 2.6 million bytes fill three of them.
        Paths::setOverride(PathId::SeedingPartLimit, "1048576");
        DataSet services = read("/config/services");
        // In a new database the path may not exist yet, and then the object has to be made before
        // it can be given attributes.
        if (services == DataSet::NullDataSet) services = database.db->constructFromPath("/config/services");
        services.setAttribute("deviceName", DataSet("laptop"));
        services.setAttribute("serverName", DataSet("portal.test"));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services", services));

        ASSERT_EQ(0, ::mkdir(src.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((src + "/sub").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((src + "/skip").c_str(), 0755));
        spit(src + "/a.txt", "hello seeding\n");
        // The fixed start value gives the same bytes in every run.
        std::mt19937 random(7);
        std::string big(2600000, '\0');
        for (char& c : big) c = static_cast<char>(random());
        spit(src + "/sub/big.bin", big);
        spit(src + "/skip/no.txt", "left out");
        // The link's own content is the five characters "a.txt", which the total size counts.
        ASSERT_EQ(0, ::symlink("a.txt", (src + "/link").c_str()));
        seeding->setShare("Data", src, files.path());
        // Files of others in the target, and a part of an earlier run.
        spit(target + "/canary.txt", "keep me");
        spit(target + "/zovra-seeding.tar.bak", "keep me too");
        // Its number lies beyond the three parts a run writes here, so it is not overwritten and
        // goes only if it is removed on purpose.
        spit(target + "/zovra-seeding.tar.7", "stale part");

        ASSERT_EQ(0, ::mkdir((files / "certs").c_str(), 0755));
        TestCertificates::Server server;
        server.name = "portal";
        portalKey = TestCertificates(files / "certs").makeServer(server);
        // The module gets the public half alone; the private key stays with the test for
        // unwrapping.
        seeding->publicKey = TestCertificates::run("openssl pkey -in '" + portalKey + "' -pubout -outform DER");
    }
    void TearDown() override {
        // The task was given the module's pointer, so it goes before the fixture takes its own
        // things down.
        task.reset();
        // Left in place, the small part limit would carry over into later tests in the same
        // process.
        Paths::clearOverrides();
        SyncModuleFixture::TearDown();
    }
    // The two trees work together: the first selects the whole share, and in the second a true
    // mark means left out, here the folder "skip".
    static DataSet include() { return dir("root", false, {dir("Data", true)}); }
    static DataSet exclude() { return dir("root", false, {dir("Data", false, {leaf("skip", true)})}); }

    // One run on this thread, into target.
    void seed(bool encrypt) {
        // A new task for each run replaces the one before. It is kept after the run so that its
        // status and counters can be read.
        task = std::make_unique<HookedSeedingTask>(module.get());
        task->onOpen = onOpen;
        task->setData(target, encrypt);
        ShareMap shares = seeding->getSeedingShares();
        VolumeMap volumes{{files.path(), files.path()}};
        CloudTransaction transaction(module.get(), TransactionShares{shares, volumes, nullptr, false},
                                     SelectionTrees{include(), exclude()}, module.get(), nullptr, true, false, nullptr);
        transaction.setSnapshotId("ab12");
        task->startSeeding(&transaction, &gModuleEncryptFactory);
        // Lets the work posted by the run happen before the test reads the status and the history.
        loop();
    }
    // The plain name comes first, then the numbers from 1 up to the first gap. The order matters,
    // as the parts are joined in it, and a leftover part 7 is not taken in.
    std::vector<std::string> partNames() {
        std::vector<std::string> out;
        if (exists(target + "/zovra-seeding.tar")) out.push_back("zovra-seeding.tar");
        for (int n = 1; exists(target + "/zovra-seeding.tar." + std::to_string(n)); ++n)
            out.push_back("zovra-seeding.tar." + std::to_string(n));
        return out;
    }
    // The archive's bytes, parts joined, decrypted with the key the portal's
    // private key unwraps from the companion file.
    std::string decryptedArchive() {
        std::string joined;
        for (const std::string& part : partNames()) joined += slurp(target + "/" + part);
        EXPECT_GT(joined.size(), 16u);
        // The vector stands once, in clear, at the head of the joined stream and not in each part.
        // Everything after these 16 bytes is the encrypted archive.
        ivText = joined.substr(0, 16);
        spit(files / "body.bin", joined.substr(16));
        const DataSet companion = DataSet::fromXML(slurp(target + "/zovra-seeding.xml"));
        spit(files / "wrapped.bin", StringUtils::base64Decode(companion.get("key").value("")));
        const std::string key = TestCertificates::run("openssl pkeyutl -decrypt -inkey '" + portalKey + "' -in '" +
                                                      (files / "wrapped.bin") + "' -pkeyopt rsa_padding_mode:pkcs1");
        // AES-256 takes a key of exactly 32 bytes, so a wrong unwrapping shows here before the
        // decryption is tried.
        EXPECT_EQ(32u, key.size());
        // The tool wants hex for both values. The vector is made of hex digits already but is used
        // as 16 plain bytes, so it is turned to hex again: the character "0" is passed as "30".
        TestCertificates::run("openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv " + hex(ivText) + " -in '" +
                              (files / "body.bin") + "' -out '" + (files / "archive.tar") + "'");
        return files / "archive.tar";
    }
    // The long form shows modes and link targets, and error output is joined in so that a broken
    // archive shows in the failure text.
    std::string listing(const std::string& tarPath) {
        return TestCertificates::run("bsdtar -tvf '" + tarPath + "' 2>&1");
    }
    std::string historyResult() {
        return module->getSeedingHistory().get("syncLastStatus").get("lastSyncResult").value("");
    }

    SeedingModule* seeding = nullptr;
    std::unique_ptr<HookedSeedingTask> task;
    std::function<void(const std::string&)> onOpen;
    // These paths can use files because the base fixture is built before the members of this
    // class.
    std::string src = files / "src";
    std::string target = files / "vol";
    std::string portalKey;
    // Filled by decryptedArchive(), and by each call anew.
    std::string ivText;
};

TEST_F(SeedingTaskTest, EncryptedArchiveInPartsHoldsTheSelectionForThePortalOnly) {
    DataSet idWhileRunning;
    int runningId = 0;
    onOpen = [&](const std::string&) {
        // The hook fires for each file opened; only the first call takes the reading.
        if (runningId) return;
        runningId = task->data().taskId;
        // The id reaches the status through posted work, so that has to run before the read.
        loop();
        idWhileRunning = read("/status/sync/seedingTaskId");
    };
    seed(true);

    EXPECT_EQ(TASK_STATUS_COMPLETED, task->data().runningStatus.load());
    EXPECT_EQ("Completed successfully", historyResult());
    ASSERT_NE(0, runningId);
    ASSERT_NE(DataSet::NullDataSet, idWhileRunning);
    EXPECT_EQ(runningId, idWhileRunning.intValue());
    EXPECT_EQ(DataSet::NullDataSet, read("/status/sync/seedingTaskId"));
    EXPECT_EQ(1, seeding->snapshots);
    EXPECT_EQ(1, seeding->released);

    const std::vector<std::string> parts = partNames();
    // Two full parts hold 2097152 bytes; the rest of the 2600014 bytes of content, with the
    // headers, fits in a third.
    EXPECT_EQ((std::vector<std::string>{"zovra-seeding.tar", "zovra-seeding.tar.1", "zovra-seeding.tar.2"}), parts);
    for (const std::string& part : parts) EXPECT_LE(FileUtils::readAll(target + "/" + part).size(), 1048576u);
    EXPECT_FALSE(exists(target + "/zovra-seeding.tar.7")) << "an earlier run's part goes";
    EXPECT_EQ("keep me", slurp(target + "/canary.txt"));
    EXPECT_EQ("keep me too", slurp(target + "/zovra-seeding.tar.bak"));

    const DataSet companion = DataSet::fromXML(slurp(target + "/zovra-seeding.xml"));
    EXPECT_EQ("laptop.portal.test", std::string(companion.get("deviceName").value("")));
    // 14 bytes of a.txt, 2600000 of big.bin and 5 for the link's target.
    EXPECT_EQ(14 + 2600000 + 5, companion.get("totalSize").intValue(0LL)) << "files and the link, no folders";

    const std::string tarPath = decryptedArchive();
    EXPECT_EQ(std::string::npos, ivText.find_first_not_of("0123456789abcdef")) << ivText;
    const std::string list = listing(tarPath);
    for (const char* entry : {"Data/", "Data/a.txt", "Data/sub/", "Data/sub/big.bin", "Data/link -> a.txt"})
        EXPECT_NE(std::string::npos, list.find(entry)) << entry << "\n" << list;
    EXPECT_EQ(std::string::npos, list.find("skip")) << list;
    EXPECT_NE(std::string::npos, list.find("-rw-r--r--")) << list;
    EXPECT_EQ(slurp(src + "/sub/big.bin"),
              TestCertificates::run("bsdtar -xOf '" + tarPath + "' Data/sub/big.bin"));
    // The bytes copied leave out the link's five, so this is 5 less than the total size, while the
    // count of files below does include the link.
    EXPECT_EQ(2600014, task->data().bytes.load());
    EXPECT_EQ(3, task->data().files.load());
}

TEST_F(SeedingTaskTest, EachRunHasItsOwnKeyAndVector) {
    seed(true);
    decryptedArchive();
    // Both values are saved before the second run, which writes its archive and companion file
    // under the same names.
    const std::string firstIv = ivText;
    const std::string firstKey = DataSet::fromXML(slurp(target + "/zovra-seeding.xml")).get("key").value("");
    seed(true);
    decryptedArchive();
    EXPECT_NE(firstIv, ivText);
    EXPECT_NE(firstKey, std::string(DataSet::fromXML(slurp(target + "/zovra-seeding.xml")).get("key").value("")));
}

TEST_F(SeedingTaskTest, AStopDuringTheCopyRemovesOnlyTheRunsFiles) {
    // The stop is asked for at the first file opened, when the snapshot has been taken but no
    // content read.
    onOpen = [&](const std::string&) { task->StopTask(); };
    seed(true);
    EXPECT_EQ(TASK_STATUS_FAILED, task->data().runningStatus.load());
    EXPECT_EQ("Canceled by user", historyResult());
    EXPECT_TRUE(partNames().empty());
    EXPECT_FALSE(exists(target + "/zovra-seeding.xml"));
    EXPECT_EQ("keep me", slurp(target + "/canary.txt"));
    EXPECT_EQ("keep me too", slurp(target + "/zovra-seeding.tar.bak"));
    EXPECT_EQ(1, seeding->released) << "a stopped run gives its snapshot back";
    EXPECT_EQ(DataSet::NullDataSet, read("/status/sync/seedingTaskId"));
}

TEST_F(SeedingTaskTest, AFileChangedWhileReadFailsAndTheRunEndsWithWarnings) {
    onOpen = [&](const std::string& path) {
        if (path.find("a.txt") == std::string::npos) return;
        // The access time is left as it is and the modification time set to a past moment. The
        // size stays 14 bytes, so only the file's times tell of the change.
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    };
    seed(false);
    // Status 9 is an end with warnings: one file failed, the others are in the archive, and the
    // final result code is still 0.
    EXPECT_EQ(9, task->data().runningStatus.load());
    EXPECT_EQ("One file was not seeded", historyResult());
    EXPECT_EQ(0, SeedingTask::getFinalRC(task->data().runningStatus));
    // Unencrypted: the parts joined are the tar stream itself.
    std::string joined;
    for (const std::string& part : partNames()) joined += slurp(target + "/" + part);
    spit(files / "plain.tar", joined);
    const std::string list = listing(files / "plain.tar");
    EXPECT_NE(std::string::npos, list.find("Data/sub/big.bin")) << list;
    // Without encryption there is no key to hand over, so the word must not occur anywhere in the
    // companion file.
    EXPECT_EQ(std::string::npos, DataSet::toXML(DataSet::fromXML(slurp(target + "/zovra-seeding.xml"))).find("key"));
}

TEST_F(SeedingTaskTest, TargetsThatHoldTheSystemOrAFullySelectedShareAreRefused) {
    // Stores a single enabled backup set with the given tree. checkPath() is given nothing but the
    // target, so the selection has to be in the configuration before it is called.
    auto policy = [&](DataSet tree) {
        DataSet set(DataSet::OBJ, "BackupSet");
        set.setAttribute("name", DataSet("main"));
        set.setAttribute("isEnabled", DataSet(true));
        set.setAttribute("directoryTree", tree);
        DataSet sets(DataSet::LIST, "name");
        sets.add(set);
        DataSet backupPolicy = database.db->constructFromPath("/config/cloudbackup/backupPolicy");
        backupPolicy.setAttribute("includeSets", sets);
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup/backupPolicy", backupPolicy));
    };
    // The target folder is itself a share named "Vol", which is how a selection can cover it.
    seeding->setShare("Vol", target, target);
    struct Case {
        const char* what;
        std::string path;
        DataSet tree;
        bool refused;
    } cases[] = {
        {"the root folder", "/", dir("root", false), true},
        {"a missing folder", files / "missing", dir("root", false), true},
        {"a file", target + "/canary.txt", dir("root", false), true},
        {"a share selected in full", target, dir("root", false, {dir("Vol", true)}), true},
        {"everything selected", target, dir("root", true), true},
        {"a share selected in part", target, dir("root", false, {dir("Vol", false, {leaf("docs", true)})}), false},
        {"another share selected", target, dir("root", false, {dir("Data", true)}), false},
    };
    // What decides is whether the share holding the target is selected in full, by its own mark or
    // by that of the root. With only "docs" of it selected, or another share altogether, the
    // target is accepted.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        policy(c.tree);
        SeedingTask check(module.get());
        check.setData(c.path, true);
        if (c.refused)
            EXPECT_THROW(check.checkPath(), Exception);
        else
            EXPECT_NO_THROW(check.checkPath());
    }
    SeedingTask check(module.get());
    check.setData(target, true);
    // Stays in force to the end of the test and is also what makes the full run below refuse its
    // target.
    policy(dir("root", false, {dir("Vol", true)}));
    try {
        check.checkPath();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ("Destination volume contains data for backup", e.what());
    }
    // A refused run writes nothing and ends failed.
    task = std::make_unique<HookedSeedingTask>(module.get());
    task->setData(target, true);
    CloudTransaction transaction(module.get(),
                                 TransactionShares{seeding->getSeedingShares(), VolumeMap{}, nullptr, false},
                                 SelectionTrees{include(), exclude()}, module.get(), nullptr, true, false, nullptr);
    EXPECT_THROW(task->startSeeding(&transaction, &gModuleEncryptFactory), Exception);
    EXPECT_EQ(TASK_STATUS_FAILED, task->data().runningStatus.load());
    EXPECT_EQ("stale part", slurp(target + "/zovra-seeding.tar.7")) << "nothing touched";
    // The refusal comes before a snapshot is asked for, so there is none to give back.
    EXPECT_EQ(0, seeding->snapshots);
}

TEST_F(SeedingTaskTest, RemovalTakesOnlyTheRunsNamesAndFollowsNoLink) {
    spit(target + "/zovra-seeding.tar", "a");
    spit(target + "/zovra-seeding.tar.12", "b");
    spit(target + "/zovra-seeding.xml.old", "c");
    // Begins with a digit but is not a number throughout, so it is not a part's name.
    spit(target + "/zovra-seeding.tar.1x", "d");
    // Has a part's name but is a folder. It must stay, with the file in it.
    ASSERT_EQ(0, ::mkdir((target + "/zovra-seeding.tar.3").c_str(), 0755));
    spit(target + "/zovra-seeding.tar.3/inner", "e");
    spit(files / "outside.txt", "outside");
    // The companion's name is a link to a file outside the target. The link has to go while the
    // file it points to keeps its content, as the last check shows.
    ASSERT_EQ(0, ::symlink((files / "outside.txt").c_str(), (target + "/zovra-seeding.xml").c_str()));
    SeedingTask::removeSeedingFiles(target);
    for (const char* gone : {"zovra-seeding.tar", "zovra-seeding.tar.12", "zovra-seeding.tar.7", "zovra-seeding.xml"})
        EXPECT_FALSE(exists(target + "/" + gone)) << gone;
    for (const char* kept : {"canary.txt", "zovra-seeding.tar.bak", "zovra-seeding.xml.old", "zovra-seeding.tar.1x",
                             "zovra-seeding.tar.3/inner"})
        EXPECT_TRUE(exists(target + "/" + kept)) << kept;
    EXPECT_EQ("outside", slurp(files / "outside.txt"));
}

// Statuses 5 and 9, completed and completed with warnings, give 0. The failed ones such as 6 give
// 2, and 0, 1 and 3, where 1 is a running task, give 4.
TEST(SeedingFinalRCTest, RunStatusesGiveTheirResultCodes) {
    struct Case {
        E_TaskRunningStatus status;
        E_GenericRC rc;
    } cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 2}, {5, 0}, {6, 2}, {7, 2}, {8, 2}, {9, 0}, {12, 2}};
    for (const Case& c : cases) EXPECT_EQ(c.rc, SeedingTask::getFinalRC(c.status)) << c.status;
}

}  // namespace
