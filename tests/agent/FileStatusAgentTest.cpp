// A path's backup status and the folder figures asked of zovra-agent over
// its socket, by root and by another local user (the client run under
// setpriv, the users from nss_wrapper's files).
#include "tests/support/AgentProcess.h"

#include "common/AAPITypes.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using agenttest::AgentProcess;

namespace {

// Also tested with access() before use: where the tool is absent, the part run as another user is
// left out and the test goes on.
const char kSetpriv[] = "/usr/bin/setpriv";
// Has to agree with the uid and gid in the passwd and group files written below, since setpriv is
// given the number and not the name.
constexpr uid_t kAlice = 5301;

// The params text goes in as it is, so it must already be XML such as att() makes. Neither helper
// escapes its text.
std::string exec(const std::string& name, const std::string& params) {
    return "<obj><att id=\"name\"><val>" + name + "</val></att><att id=\"param\"><obj>" + params + "</obj></att></obj>";
}

std::string att(const std::string& name, const std::string& value) {
    return "<att id=\"" + name + "\"><val>" + value + "</val></att>";
}

std::string member(const DataSet& data, const char* name) {
    if (data == DataSet::NullDataSet) return "<null>";
    const DataSet value = data.getAttributeNoThrow(name);
    return value == DataSet::NullDataSet ? "<none>" : value.value("");
}

// A failed request and a status other than 200 both end as NullDataSet, which member() shows as
// "<null>", so callers need no check of their own.
DataSet post(AAPITestClient& client, const std::string& body) {
    AAPITestResponse response;
    if (!client.request(AAPI_POST, "/status/services", body, response) || response.status != 200)
        return DataSet::NullDataSet;
    return DataSet::fromXML(response.body);
}

TEST(FileStatusAgent, ThePathsStatusFollowsTheSetsForWhoeverMayReachThePath) {
    TempDir temp;
    // alice needs search permission on this directory to run the client copy placed in it.
    ASSERT_EQ(0, chmod(temp.path().c_str(), 0755));
    AgentProcess agent(temp);
    // alice is in the socket's group.
    temp.writeFile("passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:5301:5301:a:/:/bin/false\n");
    // The 4242 must match the --groups option given to setpriv, because that option, not this
    // file, sets the groups of the client process.
    temp.writeFile("group", "root:x:0:\nzovra:x:4242:alice\nalice:x:5301:\n");
    ASSERT_EQ(0, mkdir(agent.path("storage/data").c_str(), 0755));
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();

    // /root/data of the logical file system: the storage folder's data.
    const std::string policy =
        "<obj class=\"BackupPolicy\"><att id=\"includeSets\"><list><obj class=\"BackupSet\">" + att("name", "Data") +
        att("isEnabled", "true") +
        "<att id=\"directoryTree\"><obj class=\"DirEntry\">" + att("name", "root") + att("isIncluded", "false") +
        "<att id=\"children\"><list><obj class=\"DirEntry\">" + att("name", "root") + att("isIncluded", "false") +
        "<att id=\"children\"><list><obj class=\"DirEntry\">" + att("name", "data") + att("isIncluded", "true") +
        "</obj></list></att></obj></list></att></obj></att></obj></list></att></obj>";
    ASSERT_EQ(200, agenttest::apiPut(client, "/config/cloudbackup/backupPolicy", policy)) << agent.output();

    // Of the three nested entries only data is marked included. That is why /root itself expects
    // FileIconNone while /root/data and the file below it expect FileIconIncluded.
    const std::string path = "/root/data/report.txt";
    struct Case {
        std::string params;
        const char* icon;
    } cases[] = {
        {att("path", path), "FileIconIncluded"},
        {att("path", "/root/data") + att("isDirectory", "true"), "FileIconIncluded"},
        {att("path", "/root/other/x.txt"), "FileIconNone"},
        {att("path", "/root"), "FileIconNone"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.icon, member(post(client, exec("getFolderOrFileBackupStatus", c.params)), "FileOverlayIcon"))
            << c.params;

    // Cloud folders while sync is off: zeros, at once.
    const DataSet figures = post(client, exec("getFolderData", att("isCloudFolder", "true")));
    EXPECT_EQ("0", member(figures, "totalFiles")) << agent.output();
    EXPECT_EQ("0", member(figures, "totalSize"));

    // alice cannot reach anything below /root.
    if (geteuid() == 0 && agenttest::useNssWrapper() && access(kSetpriv, X_OK) == 0) {
        struct stat st;
        ASSERT_EQ(0, ::stat("/root", &st));
        // A permission bit for group or others could let alice in, so the check runs only where
        // there is none: 0700 & 077 is 0, but 0755 & 077 is 055.
        if ((st.st_mode & 077) == 0) {
            // A copy in the temp folder can be run by alice even if the build tree lies below a
            // directory closed to her.
            temp.writeFile("client", agenttest::slurp(builtPath(ZOVRA_LOCALAPI_CLIENT)));
            ASSERT_EQ(0, chmod((temp / "client").c_str(), 0755));
            const std::string out = agenttest::shell(
                std::string(kSetpriv) + " --reuid=" + std::to_string(kAlice) + " --regid=" + std::to_string(kAlice) +
                " --groups=4242 " + (temp / "client") + " " + agent.socketPath() + " " + std::to_string(AAPI_POST) +
                " /status/services '" + exec("getFolderOrFileBackupStatus", att("path", path)) + "'");
            ASSERT_EQ(0u, out.find("status 200")) << out;
            // The XML starts after the first newline of the client's output. Root got
            // FileIconIncluded for this same path above, so the other icon comes from who is
            // asking.
            EXPECT_EQ("FileIconNone", member(DataSet::fromXML(out.substr(out.find('\n') + 1)), "FileOverlayIcon"))
                << out;
        }
    }
    client.disconnect();
    EXPECT_EQ(0, agent.terminate());
}

}  // namespace
