// A person starts two-way sync from the command line on an account with the
// "Cloud folders" service: signed in and sync switched on, the device has
// its own Cumulo folder, sync-start puts the cloud folder below it, a file
// written there reaches the portal and a file added at the portal lands on
// disk. Where the folder has no place on disk, sync-start says why and fails.
#include "tests/cli/ZovractlSyncFixture.h"

#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using namespace syncagent;
using agenttest::slurp;

class ZovractlSyncStartJourneyTest : public ZovractlSyncFixture {
protected:
    // sync-start of the portal's folder refused with this reason; nothing
    // is listed or attached.
    void expectRefusedStart(const std::string& reason) {
        const int mark = sPortal->mark();
        const ZovractlResult started = zovractl({"sync-start", "--name", "Folder " + std::to_string(kFolder)});
        EXPECT_EQ("", started.out);
        EXPECT_EQ("Failed: " + reason + "\n", started.err);
        EXPECT_NE(0, started.exit);
        EXPECT_EQ("", storedLocalFolder()) << "nothing is added to the folders list";
        for (const JsonValue& entry : sPortal->log({{"kind", "request"}}, mark)) {
            if (entry.has("body")) {
                EXPECT_EQ(std::string::npos, entry["body"].asString().find("attachMultiFolders"));
            }
        }
    }
    std::string syncRoot() { return apiGet(client, "/config/cloudsync/path").value(""); }
    std::string storedLocalFolder() {
        const DataSet list = apiGet(client, "/config/cloudsync/multiFoldersListTopic/foldersList");
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it)
            if (text(*it, "id") == std::to_string(kFolder)) return text(*it, "localFolder");
        return "";
    }
    bool storedAtPortal(const std::string& name) {
        for (const JsonValue& file : storedFiles())
            if (file["name"].asString() == name && !file["versions"].asArray().empty()) return true;
        return false;
    }
    // The phone, another device of the account, adds a file at the portal.
    void phonePut(const std::string& name, const std::string& bytes) {
        sPortal->command({{"cmd", "sync_put"},
                          {"folder", static_cast<int>(kFolder)},
                          {"name", name},
                          {"data_b64", StringUtils::base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()))},
                          {"device", "phone"},
                          {"modified", 1700000000},
                          {"mode", 0644},
                          {"compress", true}});
    }
};

TEST_F(ZovractlSyncStartJourneyTest, AFolderStartedFromTheCommandLineSyncsBothWays) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(switchSyncOn());
    const std::string cumulo = agent->path("Cumulo");
    struct stat made {};
    ASSERT_EQ(0, ::stat(cumulo.c_str(), &made));
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(0700u, made.st_mode & 07777);

    const ZovractlResult started = zovractl({"sync-start", "--name", "Folder " + std::to_string(kFolder)});
    EXPECT_EQ("Finished Successfully\n", started.out) << started.err << agent->output();
    EXPECT_EQ("", started.err);
    ASSERT_EQ(0, started.exit);
    const std::string local = cumulo + "/Folder " + std::to_string(kFolder);
    EXPECT_EQ(local, storedLocalFolder());
    ASSERT_TRUE(eventually([&] { return !acceptedSyncSessions().empty(); })) << agent->output();
    // The link is up: the status must not say otherwise.
    ASSERT_TRUE(eventually([&] { return serviceStatus() == "Synced"; }, 180000))
        << serviceStatus() << "\n" << agent->output();

    startUploadRole();
    folder = local;
    put("from-here.txt", "written on this computer\n");
    EXPECT_TRUE(eventually([&] { return storedAtPortal("from-here.txt"); }, 180000)) << agent->output();

    const std::string bytes = "added at the portal by the phone\n";
    phonePut("from-phone.txt", bytes);
    EXPECT_TRUE(eventually([&] { return ::access((local + "/from-phone.txt").c_str(), F_OK) == 0 &&
                                        slurp(local + "/from-phone.txt") == bytes; },
                           180000))
        << agent->output();
    EXPECT_EQ(std::string::npos, zovractl({"status"}).out.find("Not connected"));
    // A healthy start leaves no database error in the log a person reads.
    EXPECT_EQ(std::string::npos, agent->output().find("sqlite3: (err")) << agent->output();
}

TEST_F(ZovractlSyncStartJourneyTest, WithoutAPlaceOnDiskSyncStartSaysWhyAndFails) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    // Sync not switched on yet: the device has no Cumulo folder.
    ASSERT_NO_FATAL_FAILURE(expectRefusedStart("Cloud sync is switched off on this computer: switch it on first"));
    EXPECT_EQ("", syncRoot());

    ASSERT_NO_FATAL_FAILURE(switchSyncOn());
    // The person emptied the root by hand.
    ASSERT_EQ(200, apiPut(client, "/config/cloudsync/path", val(""))) << agent->output();
    ASSERT_EQ("", syncRoot());
    ASSERT_NO_FATAL_FAILURE(expectRefusedStart(
        "There is no Cumulo folder on this computer to sync into (/config/cloudsync/path is not set)"));
}

}  // namespace
