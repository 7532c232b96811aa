// The file manager's overlay of a file below a folder that the local backup
// includes, end to end: the built zovra-agent attached to a NAS (the test
// portal's NAS role, found by its "._KOLP._tcp." record), the folder added
// to its selection over the socket, the built zovra-tray in tray mode under
// Xvfb, and FX asking for the file's icon.
#include "UNIX_GUI/tray/AgentUtils.h"
#include "cli/FormatXml.h"
#include "common/AAPITypes.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/ShellExtFx.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using agenttest::apiGet;
using agenttest::apiPut;
using agenttest::eventually;
using datasettest::text;

class ShellExtAgentTest : public TrayDesktopFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        TestCertificates& certs = portal.certificates();
        certs.makeAuthority("nasca", "/C=DE/O=Zovra Tests/CN=Zovra NAS CA");
        TestCertificates::Server nas;
        nas.name = "nas";
        nas.subject = "/CN=nas.test";
        nas.altNames = "DNS:nas.test";
        nas.issuer = "nasca";
        const int nasPort = portal.listen(nas.name, certs.makeServer(nas));
        const std::string authority = portal.folder() + "/nas-ca.der";
        std::ofstream(authority, std::ios::binary) << certs.der("nasca");
        portal.nasRole("nas", {{"attach", JsonValue::Object{{"nasName", "NAS One"},
                                                           {"agentId", "agent-7"},
                                                           {"sharedSecret", "nas-secret"},
                                                           {"newAttachment", false}}},
                               {"login", "accept_body"}});
        link = std::make_unique<AgentPortal>(portal);
        link->serveNas("nas.test", nasPort);
        realAgent = std::make_unique<agenttest::AgentProcess>(agentDir);
        realAgent->usePortal(*link);
        realAgent->start({}, {{"ZOVRA_NAS_AUTHORITY_CERT", authority}});
        ASSERT_TRUE(realAgent->connect(client)) << realAgent->output();
    }
    void TearDown() override {
        TrayDesktopFixture::TearDown();
        realAgent.reset();
    }
    // A command over the agent's socket, as the tray sends it; the answer.
    DataSet command(const std::string& path, const std::string& body) {
        AAPITestResponse response;
        EXPECT_TRUE(client.request(AAPI_POST, path, body, response));
        EXPECT_EQ(200, response.status) << response.body;
        return response.body.empty() ? DataSet::NullDataSet : DataSet::fromXML(response.body);
    }
    void attachToTheNas() {
        DataSet param(DataSet::OBJ);
        param.setAttribute("server", DataSet("nas.test"));
        param.setAttribute("username", DataSet("gina"));
        param.setAttribute("password", DataSet("pw"));
        command("/status/agent", DataSet::toXML(NASSession::generateCmdDS("attachServer", param, 1)));
        ASSERT_TRUE(eventually([&] {
            return text(apiGet(client, "/proc/agent"), "connection/description") == "Connected to server nas.test";
        })) << realAgent->output();
    }
    // The selection's "Folders" set with nothing included yet, as the
    // backup settings page stores it.
    void emptySelection() {
        const std::string policy =
            "<obj class=\"LocalBackupPolicy\"><att id=\"includeSets\"><list><obj class=\"IncludeSet\">"
            "<att id=\"name\"><val>Folders</val></att><att id=\"directoryTree\"><obj class=\"DirEntry\">"
            "<att id=\"name\"><val>root</val></att><att id=\"isIncluded\"><val>false</val></att>"
            "<att id=\"children\"/></obj></att></obj></list></att></obj>";
        ASSERT_EQ(200, apiPut(client, "/config/backup/local", policy));
    }
    void startTrayOnTheAgent() {
        ChildProcess::Launch launch = trayLaunch();
        launch.setEnv["ZOVRA_API_SOCKET"] = realAgent->socketPath();
        tray = std::make_unique<ChildProcess>(launch);
    }
    // The icon FX is told for path, asked until it is want (overlays come
    // on at the tray's first pass that sees the setting); the last one.
    std::string iconOnceItIs(ShellExtFx& fx, const std::string& path, const std::string& want) {
        std::string state;
        waitFor([&] {
            const size_t seen = fx.inbox("finder").messages.size();
            fx.send("finder", {R"({"command":"getFileIconId","value":")" + path + "\"}\n"});
            std::vector<ShellExtFx::Message> messages;
            waitFor([&] {
                messages = fx.inbox("finder").messages;
                return messages.size() > seen;
            });
            for (const auto& m : messages)
                if (m.json["command"].asString() == "setFileIcons" && m.json["value"].has(path))
                    state = m.json["value"][path].asString();
            return state == want;
        });
        return state;
    }

    TestPortal portal;
    std::unique_ptr<AgentPortal> link;
    TempDir agentDir;
    std::unique_ptr<agenttest::AgentProcess> realAgent;
    AAPITestClient client;
};

TEST_F(ShellExtAgentTest, AFileBelowAnIncludedFolderShowsAsIncluded) {
    ASSERT_NO_FATAL_FAILURE(attachToTheNas());
    ASSERT_NO_FATAL_FAILURE(emptySelection());
    ASSERT_EQ(200, apiPut(client, "/config/agent/showIconOverlay", "<val>true</val>"));
    const std::filesystem::path docs = folders.dir() / "docs";
    std::filesystem::create_directories(docs);
    const std::string inside = (docs / "a.txt").string();
    const std::string outside = folders.dir() / "elsewhere.txt";
    const DataSet added = command(
        "/config/backup/local",
        FormatXml::formatAddRemoveToBackup({}, {AgentUtils::nativePathToBackend(QString::fromStdString(docs))}, true));
    EXPECT_EQ("OK", text(added, "status")) << DataSet::toXML(added);

    startTrayer();
    startTrayOnTheAgent();
    const std::string portFile = folders.home() + "/.zovraShell/port";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(portFile); })) << realAgent->output();
    ShellExtFx fx(folders.home());
    fx.connect("finder");
    fx.identify("finder", ShellExtFx::Identification::Right);

    EXPECT_EQ("FileIconIncluded", iconOnceItIs(fx, inside, "FileIconIncluded"));
    // Once overlays are on, a file outside the selection gets none.
    EXPECT_EQ("FileIconNone", iconOnceItIs(fx, outside, "FileIconNone"));
}

}  // namespace
