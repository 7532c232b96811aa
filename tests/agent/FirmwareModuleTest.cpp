// The software update module inside one process: the device status it
// fills, its command's permission, the install timer on the fake clock and
// the upload handler driven buffer by buffer through a recording channel.
#include "agent/reports/BinFirmwareUploadHandler.h"
#include "agent/reports/FirmwareDBListener.h"
#include "agent/reports/FirmwareModule.h"
#include "agent/reports/installFrame.h"
#include "common/AgentVersion.h"
#include "common/uskb.h"
#include "db/NASSession.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/agent/FirmStreamBuilder.h"
#include "tests/agent/RecordingChannel.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Runs each test between FIRM_init and FIRM_term, so the frame from FIRM_installFrame is used only
// while the module is up. The tests drive that frame directly or through an upload handler and
// judge the outcome by the status paths read back from the database.
class FirmwareModuleTest : public agenttest::AgentDBFixture {
protected:
    void SetUp() override {
        AgentDBFixture::SetUp();
        // The archive must exist under the overridden path before the module starts, because the
        // start-up test expects the guid to be the MD5 of exactly these bytes.
        mTemp.writeFile("gui.zip", "the pages' archive");
        Paths::setOverride(PathId::WebZip, mTemp / "gui.zip");
        FIRM_init(db);
        start();
    }
    void TearDown() override {
        // FIRM_term is handed db, so it runs before the base class takes its fixture down.
        FIRM_term(db);
        AgentDBFixture::TearDown();
    }

    std::string text(const std::string& path) { return read(path).value(""); }
    std::string state() { return text("/status/device/upgrade/status"); }
    // -1 before the task status is first written.
    int percent() {
        // Reading a status that was never written throws. The -1 keeps that apart from a real 0
        // and lies below every percentage.
        try {
            return read("/status/upload/percentComplete").intValue();
        } catch (const Exception&) {
            return -1;
        }
    }

    std::unique_ptr<NASSession> session(tUserPermission permission) {
        return std::unique_ptr<NASSession>(NASSession::generateSession(
            db, SessionPeer::localUser("root"), "root", permission, "local", "", 2, SessionFlags::standard()));
    }

    // One PUT "/proc/firmware" through a handler, the body in the given pieces.
    void upload(RecordingChannel& channel, const std::vector<std::string>& pieces,
                tUserPermission permission = PERM_FULL) {
        // The request takes a bare pointer to the session, and the handler one to the request.
        // Declared in this order they are destroyed in reverse, so neither pointer outlives its
        // target.
        auto user = session(permission);
        AAPIRequest request(nullptr, 1, AAPI_PUT, AAPISessionID(), user.get(), "/proc/firmware");
        BinFirmwareUploadHandler handler(FIRM_installFrame());
        handler.startRequset(&request, &channel);
        for (const std::string& piece : pieces) {
            // One buffer is made per piece, so the number of pieces is the number of
            // rcvRequestBody calls. The test does not touch a buffer again once it is handed over.
            uskb* buffer = uskb::alloc_uskb(static_cast<int>(piece.size()), 0);
            std::memcpy(buffer->data(), piece.data(), piece.size());
            buffer->put(static_cast<int>(piece.size()));
            handler.rcvRequestBody(buffer);
        }
        // The request is ended even if the start was refused, as a client that keeps sending its
        // body would do.
        handler.endRequest();
    }
};

TEST_F(FirmwareModuleTest, StartUpFillsTheDeviceStatus) {
    EXPECT_EQ("Idle", state());
    EXPECT_EQ("", text("/status/device/upgrade/newVersion"));
    EXPECT_EQ(getVersionStr(), text("/status/device/runningFirmware"));
    EXPECT_EQ("OSxX86", text("/status/device/platform"));
    EXPECT_EQ(getVersionStr(), text("/status/device/installedFirmware/version"));
    EXPECT_EQ(firmtest::md5Hex("the pages' archive"), text("/status/device/installedFirmware/guid"));
    EXPECT_EQ(DataSet::NullDataSet, read("/proc/device/timeToReboot"));
}

// A failed read is not remembered, but a successful one is: the missing file gives "", "now here"
// gives its MD5, and the later "changed" still gives the MD5 of "now here".
TEST_F(FirmwareModuleTest, AnUnreadableArchiveGivesAnEmptyGuidAndIsTriedAgain) {
    // A listener of its own has no remembered guid, so its first call has to read the archive.
    FirmwareDBListener listener(db);
    Paths::setOverride(PathId::WebZip, mTemp / "missing.zip");
    EXPECT_EQ("", listener.getVersionGuid());
    mTemp.writeFile("missing.zip", "now here");
    EXPECT_EQ(firmtest::md5Hex("now here"), listener.getVersionGuid());
    mTemp.writeFile("missing.zip", "changed");
    EXPECT_EQ(firmtest::md5Hex("now here"), listener.getVersionGuid());
}

TEST_F(FirmwareModuleTest, UpdateNeedsFullPermissionAndNamesTheMissingManagement) {
    const DataSet command = NASSession::generateCmdDS("update", DataSet::NullDataSet, 1);
    EXPECT_THROW(session(PERM_READ)->execute("/status/device/softwareUpdates", command), Exception);
    // Capturing begins after the refused call, so the line found below can only come from the
    // full-permission one. The null answer alone would not show that the command was carried out.
    TraceCapture trace;
    EXPECT_EQ(DataSet::NullDataSet, session(PERM_FULL)->execute("/status/device/softwareUpdates", command));
    EXPECT_NE(std::string::npos, trace.captured().find("execute: management module not set"));
}

TEST_F(FirmwareModuleTest, InstallTicksStopAtNinetyPercentAndTimeOutAfter421Seconds) {
    // The fake clock is in place before the timer is armed, so that the timer's start and its
    // ticks are measured on the same clock.
    FakeClock clock;
    installFrame* frame = FIRM_installFrame();
    frame->beginUpload();
    frame->updateUpgradeStatus(installFrame::kInstall, "Installing", "9.0.0.0");
    frame->armInstallTimer();
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    int lastPercent = -1;
    long elapsed = 0;
    for (; elapsed < 420; ++elapsed) {
        // Advancing the clock runs nothing by itself; runIdles gives the timer its turn, once per
        // simulated second.
        clock.advance(1);
        dispatcher->runIdles();
        const int now = percent();
        EXPECT_GE(now, lastPercent);
        EXPECT_LE(now, 90);
        lastPercent = now;
        ASSERT_EQ("Install", state()) << elapsed;
    }
    EXPECT_EQ(90, lastPercent);
    EXPECT_EQ(90, frame->getPercentComplete());
    // The step count runs on past 90 while the shown percentage stays there, so the limit applies
    // to the display and not to the counting.
    EXPECT_GT(frame->stepCount(), 90);
    // The bound of 430 lets a timer that never fires fail the checks below instead of looping
    // forever. If tick 421 ends the installation, the loop leaves with elapsed at 421.
    for (; elapsed < 430 && state() == "Install"; ++elapsed) {
        clock.advance(1);
        dispatcher->runIdles();
    }
    EXPECT_EQ("Idle", state());
    EXPECT_GE(elapsed, installFrame::kInstallSeconds);
    EXPECT_EQ(0, frame->stepCount());
    EXPECT_EQ(0, frame->getPercentComplete());
}

TEST_F(FirmwareModuleTest, EveryFifteenBuffersAddAStep) {
    const std::vector<std::string> pieces(30, std::string(100, 'x'));
    int atFourteen = -1, atFifteen = -1, atTwentyNine = -1, atThirty = -1;
    // The steps of upload() are written out here because the percentage has to be read between
    // buffers.
    auto user = session(PERM_FULL);
    AAPIRequest request(nullptr, 1, AAPI_PUT, AAPISessionID(), user.get(), "/proc/firmware");
    RecordingChannel channel;
    BinFirmwareUploadHandler handler(FIRM_installFrame());
    handler.startRequset(&request, &channel);
    EXPECT_EQ(1, percent());
    EXPECT_EQ("Upload", state());
    for (size_t i = 0; i < pieces.size(); ++i) {
        uskb* buffer = uskb::alloc_uskb(100, 0);
        std::memcpy(buffer->data(), pieces[i].data(), 100);
        buffer->put(100);
        handler.rcvRequestBody(buffer);
        // The index is zero-based, so i == 13 is the fourteenth buffer. The start counts as step
        // 1, buffer 15 makes it 2 and buffer 30 makes it 3; the readings at 14 and 29 show that no
        // step comes early.
        if (i == 13) atFourteen = percent();
        if (i == 14) atFifteen = percent();
        if (i == 28) atTwentyNine = percent();
        if (i == 29) atThirty = percent();
    }
    EXPECT_EQ(1, atFourteen);
    EXPECT_EQ(2, atFifteen);
    EXPECT_EQ(2, atTwentyNine);
    EXPECT_EQ(3, atThirty);

    handler.endRequest();
    // The 3000 bytes of 'x' are not accepted as an image, so ending the request answers 500,
    // returns the state to Idle and leaves no temporary file.
    EXPECT_EQ(500, channel.status);
    EXPECT_NE(std::string::npos, channel.body.find("Upload failure"));
    EXPECT_TRUE(channel.ended);
    EXPECT_EQ("Idle", state());
    struct stat st;
    EXPECT_NE(0, stat((dbDir() + "/tempSetup.firm").c_str(), &st));
}

TEST_F(FirmwareModuleTest, ARefusedUploadStoresNothingAndLeavesTheStateAlone) {
    struct stat st;
    RecordingChannel readOnly;
    upload(readOnly, {"image bytes"}, PERM_READ);
    EXPECT_EQ(500, readOnly.status);
    EXPECT_NE(std::string::npos, readOnly.body.find("Upload failure"));
    EXPECT_NE(0, stat((dbDir() + "/tempSetup.firm").c_str(), &st));
    EXPECT_EQ("Idle", state());

    // The installation state is set directly, without an upload. The second attempt has full
    // permission, so the running installation is what refuses it.
    FIRM_installFrame()->updateUpgradeStatus(installFrame::kInstall, "Installing", "9.0.0.0");
    RecordingChannel during;
    upload(during, {"image bytes"});
    EXPECT_EQ(500, during.status);
    // The refusal must not fall back to Idle or clear the version, since both belong to the
    // installation under way.
    EXPECT_EQ("Install", state());
    EXPECT_EQ("9.0.0.0", text("/status/device/upgrade/newVersion"));
    EXPECT_NE(0, stat((dbDir() + "/tempSetup.firm").c_str(), &st));
}

TEST_F(FirmwareModuleTest, AnAbortRemovesTheTemporaryFile) {
    auto user = session(PERM_FULL);
    AAPIRequest request(nullptr, 1, AAPI_PUT, AAPISessionID(), user.get(), "/proc/firmware");
    RecordingChannel channel;
    {
        // The inner scope destroys the handler before the last checks, so they also cover what its
        // destructor does.
        BinFirmwareUploadHandler handler(FIRM_installFrame());
        handler.startRequset(&request, &channel);
        struct stat st;
        // The file exists as soon as the request has started, before any body arrives.
        EXPECT_EQ(0, stat((dbDir() + "/tempSetup.firm").c_str(), &st));
        handler.abortRequest();
        // Checked while the handler still lives, so the removal is the work of abortRequest and
        // not of the destructor.
        EXPECT_NE(0, stat((dbDir() + "/tempSetup.firm").c_str(), &st));
    }
    EXPECT_EQ("Idle", state());
    EXPECT_FALSE(channel.ended);
}

}  // namespace
