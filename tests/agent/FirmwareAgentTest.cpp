// The software update through the built zovra-agent: the device status
// after start-up, and firmware images PUT to "/proc/firmware" on the local
// socket, made with Python's tarfile and signed with an openssl EC key; a
// fake installer records how it was run.
#include "tests/agent/AgentTestSupport.h"
#include "tests/agent/FirmStreamBuilder.h"
#include "tests/support/AgentProcess.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using agenttest::apiGet;
using agenttest::eventually;
using agenttest::shell;

// Each test gets its own temp folder, key pair and running agent, so an installation begun in one
// test cannot be seen by another.
class FirmwareAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent is given the public half of key.pem, while other.pem serves to sign an image
        // it must refuse. The openssl ec step drops stderr because it writes a notice there even
        // on success, and the check expects no output.
        ASSERT_EQ("", shell("cd '" + mTemp.path() +
                            "' && openssl ecparam -name prime256v1 -genkey -noout -out key.pem 2>&1"
                            " && openssl ec -in key.pem -pubout -out pub.pem 2>/dev/null"
                            " && openssl ecparam -name prime256v1 -genkey -noout -out other.pem 2>&1"));
        // Each run appends its arguments as one line, so the content of installer-runs shows both
        // how often and with what the installer was started.
        mTemp.writeFile("installer.sh", "printf '%s\\n' \"$*\" >> '" + (mTemp / "installer-runs") + "'\n");
        mAgent.start({}, {{"ZOVRA_INSTALLER", mTemp / "installer.sh"}, {"ZOVRA_FIRMWARE_KEY", mTemp / "pub.pem"}});
        ASSERT_TRUE(mAgent.connect(mClient)) << mAgent.output();
    }
    // Stopping the agent with exit code 0 is thus part of every test in this class.
    void TearDown() override {
        mClient.disconnect();
        EXPECT_EQ(0, mAgent.terminate());
    }

    // The image's bytes; options go to tests/support/firmware_image.py.
    std::string image(const std::string& options) {
        const std::string out = mTemp / "image.firm";
        const std::string errors = shell("python3 '" + sourcePath("tests/support/firmware_image.py") +
                                         "' --out '" + out + "' " + options + " 2>&1");
        EXPECT_EQ("", errors);
        // Each call writes to the same image.firm, so the bytes are taken into memory before
        // another call replaces them.
        return agenttest::readAll(out);
    }
    std::string signedImage(const std::string& options) { return image("--key '" + (mTemp / "key.pem") + "' " + options); }

    // EXPECT_TRUE covers the exchange itself. An HTTP error status still comes back in the
    // response for the test to judge.
    AAPITestResponse put(const std::string& body) {
        AAPITestResponse response;
        EXPECT_TRUE(mClient.request(1, "/proc/firmware", body, response)) << mAgent.output();
        return response;
    }
    std::string text(const std::string& path) { return apiGet(mClient, path).value(""); }
    std::string state() { return text("/status/device/upgrade/status"); }
    bool exists(const std::string& relative) {
        struct stat st;
        return stat(mAgent.path(relative).c_str(), &st) == 0;
    }
    // Tests in which nothing may run compare this with an empty text.
    std::string installerRuns() { return agenttest::readAll(mTemp / "installer-runs"); }

    TempDir mTemp;
    agenttest::AgentProcess mAgent{mTemp};
    AAPITestClient mClient;
};

TEST_F(FirmwareAgentTest, TheDeviceStatusAfterStartUp) {
    EXPECT_EQ("Idle", state());
    EXPECT_EQ("", text("/status/device/upgrade/newVersion"));
    EXPECT_EQ("OSxX86", text("/status/device/platform"));
    const std::string md5sum = shell("md5sum '" + mAgent.path("install/res/gui.zip") + "'");
    // The guid is the MD5 of gui.zip; md5sum prints its 32 hex digits first and the path after
    // them.
    EXPECT_EQ(md5sum.substr(0, 32), text("/status/device/installedFirmware/guid"));
    EXPECT_EQ(text("/status/device/runningFirmware"), text("/status/device/installedFirmware/version"));
    AAPITestResponse reboot;
    ASSERT_TRUE(mClient.request(0, "/proc/device/timeToReboot", "", reboot));
    EXPECT_EQ(200, reboot.status);
    // The request succeeds, but its body holds no data set.
    EXPECT_EQ(DataSet::NullDataSet, DataSet::fromXML(reboot.body));
}

TEST_F(FirmwareAgentTest, ASignedNewerImageIsHandedToTheInstallerOnce) {
    // The kernel image comes first in the stream, so the agent has to go past it to reach the
    // setup payload.
    const AAPITestResponse answer = put(signedImage("--kernel-first --version 99.1.0.0 --payload-size 300000"));
    EXPECT_EQ(200, answer.status) << answer.body << mAgent.output();
    EXPECT_EQ("Install", state());
    EXPECT_EQ("99.1.0.0", text("/status/device/upgrade/newVersion"));
    EXPECT_EQ("0", text("/status/upload/status"));
    EXPECT_FALSE(exists("data/tempSetup.firm"));
    struct stat st;
    ASSERT_EQ(0, stat(mAgent.path("data/setup.dmg").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    // Exactly the payload's 300000 bytes, so the file holds the extracted payload and not the
    // whole image with its headers and trailer.
    EXPECT_EQ(300000, st.st_size);
    const std::string expected = "-r " + mAgent.path("data/setup.dmg") + "\n";
    // The installer is a separate process and may write its line after the PUT was answered, hence
    // the wait.
    EXPECT_TRUE(eventually([&] { return installerRuns() == expected; }, 20000)) << installerRuns();

    // Signed and newer still, this image is refused because an installation is under way; the
    // state, the announced version and the list of runs must stay as they were.
    const AAPITestResponse during = put(signedImage("--version 99.2.0.0"));
    EXPECT_EQ(500, during.status);
    EXPECT_NE(std::string::npos, during.body.find("Upload failure"));
    EXPECT_EQ("Install", state());
    EXPECT_EQ("99.1.0.0", text("/status/device/upgrade/newVersion"));
    EXPECT_EQ(expected, installerRuns());
}

TEST_F(FirmwareAgentTest, TheRunningVersionIsNotInstalled) {
    // Asked of the agent rather than written here, so the test holds for whichever version is
    // built.
    const std::string running = text("/status/device/runningFirmware");
    ASSERT_FALSE(running.empty());
    const AAPITestResponse answer = put(signedImage("--version " + running));
    EXPECT_EQ(200, answer.status) << answer.body;
    EXPECT_EQ("Idle", state());
    // The payload is still extracted, and the upload counts as a success. The equal version just
    // keeps the installer from being started.
    EXPECT_TRUE(exists("data/setup.dmg"));
    EXPECT_FALSE(exists("data/tempSetup.firm"));
    EXPECT_EQ("", installerRuns());
}

TEST_F(FirmwareAgentTest, ImagesThatMayNotRunAreRefused) {
    struct Case {
        const char* what;
        std::string image;
        // A text the agent must write for this case, as the answer's body says no more than
        // "Upload failure" for each of them.
        const char* trace;
    };
    const std::vector<Case> cases = {
        {"another platform", signedImage("--arch LinuxX86"), "Incompatible firmware (Firmware Type: LinuxX86)"},
        {"unsigned", image(""), "bad sign"},
        {"signed with another key", image("--key '" + (mTemp / "other.pem") + "'"), "bad sign"},
        {"changed after signing", signedImage("--tamper"), "bad sign"},
        {"version raised after signing", signedImage("--tamper-header"), "bad sign"},
        {"a signature of another image", signedImage("--signed-payload 'other setup bytes'"), "bad sign"},
        {"a signature that is no base64", signedImage("--sig '!!not base64!!'"), "bad sign"},
        {"an empty signature after a good one", signedImage("--sig ''"), "bad sign"},
        {"kernel first, setup unsigned", image("--kernel-first"), "bad sign"},
        {"not an image", std::string(3000, 'x'), "Invalid firmware image 0: unrecognize image"},
    };
    for (const Case& c : cases) {
        // Remembers where this case's output begins. Many cases expect the same "bad sign", so a
        // search of the whole output could find the text of an earlier one.
        const size_t traced = mAgent.output().size();
        const AAPITestResponse answer = put(c.image);
        EXPECT_EQ(500, answer.status) << c.what;
        EXPECT_NE(std::string::npos, answer.body.find("Upload failure")) << c.what;
        EXPECT_EQ("Idle", state()) << c.what;
        EXPECT_FALSE(exists("data/tempSetup.firm")) << c.what;
        EXPECT_FALSE(exists("data/setup.dmg")) << c.what;
        // The agent's output may arrive after its answer, so both texts are waited for.
        EXPECT_TRUE(eventually([&] {
            const std::string since = mAgent.output().substr(traced);
            return since.find(c.trace) != std::string::npos && since.find("Failed to extract firm file") != std::string::npos;
        }, 20000)) << c.what << mAgent.output().substr(traced);
    }
    // Checked once after the loop, this covers the whole table: one start of the installer in any
    // case would have left a line.
    EXPECT_EQ("", installerRuns());
}

}  // namespace
