// The management manager's commands and its runner against the test portal:
// parameter checks before anything starts, the choice of credentials, one
// operation at a time, the task's texts, and certificate failures turned
// into results the sign-in pages can offer to trust.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "common/Exception.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/TaskEnums.h"
#include "libcloudBackup/portal/IManagementOperator.h"
#include "libcloudBackup/portal/ManagementAuthenticationActivationCode.h"
#include "libcloudBackup/portal/ManagementAuthenticationPassword.h"
#include "libcloudBackup/portal/ManagementAuthenticationSharedSecret.h"
#include "libcloudBackup/portal/ManagementManager.h"
#include "tests/support/DataSetText.h"

#include <memory>
#include <string>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

// Takes the manager's request to disconnect and only counts it.
struct CountingOperator : IManagementOperator {
    void disconnectPermanently() override { ++calls; }
    int calls = 0;
};

using datasettest::text;

class ManagementManagerTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        PortalConnectorFixture::SetUp();
        manager = std::make_unique<ManagementManager>(
            &op, database.db, &ctx, nullptr, nullptr, nullptr,
            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:01", "os-id", "Test OS", false}, true);
    }
    void TearDown() override {
        // Released before the base fixture takes down the database the manager was built on.
        manager.reset();
        PortalConnectorFixture::TearDown();
    }
    // An empty server or a null credential leaves the member out altogether, which is how the
    // tests ask for a missing parameter. The credential is the member's name, so one helper serves
    // the different methods.
    DataSet params(const std::string& server, const char* credential = "password", const char* value = "pw") {
        DataSet p(DataSet::OBJ);
        if (!server.empty()) p.setAttribute("server", DataSet(server.c_str()));
        p.setAttribute("user", DataSet("gina"));
        if (credential) p.setAttribute(credential, DataSet(value));
        return p;
    }
    // Returns the text of the exception attach throws, or an empty text when an attach was
    // started.
    std::string failureOf(DataSet p) {
        try {
            manager->attach(&p, nullptr, true);
        } catch (const Exception& e) {
            return e.getMessage();
        }
        return "";
    }
    // The ended task's data set.
    DataSet waitTask(int id) {
        // An EXPECT, since the fatal ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(pumpUntil([&] { return !BgTaskMgr::instance()->isRunning(id); }, 120000));
        return BgTaskMgr::instance()->GetTaskDataSet(id);
    }
    // A portal.test whose one SRV record points at a listener with that certificate.
    void portalWith(TestPortal::Cert cert) { serveRecords({{unsigned(sPortal->listen(cert)), 10, 0}}); }

    CountingOperator op;
    std::unique_ptr<ManagementManager> manager;
};

TEST_F(ManagementManagerTest, ParametersAreCheckedBeforeAnythingStarts) {
    const struct {
        DataSet params;
        const char* expected;
    } cases[] = {
        {params(""), "Failed to get server name"},
        {params("portal.test", nullptr), "No authentication method found"},
        {params("portal.test", "useUserCredentials", "true"),
         "Attaching using existing credentials is not supported on this computer"},
    };
    // The first case has a credential but no server, the second a server but no credential; the
    // third has both, and is refused for the method itself.
    for (const auto& c : cases) EXPECT_EQ(c.expected, failureOf(c.params));
    // A refused call must not keep the manager marked as busy, or the next attach would be turned
    // away.
    EXPECT_FALSE(manager->isBusy());
}

TEST_F(ManagementManagerTest, PasswordComesBeforeActivationCodeAndSecret) {
    DataSet both = params("portal.test");
    both.setAttribute("activationCode", DataSet("code"));
    both.setAttribute("sharedSecret", DataSet("secret"));
    // The member is there but false, which must not select the user's credentials: the value
    // counts and not the presence.
    both.setAttribute("useUserCredentials", DataSet(false));
    // The returned pointer lives to the end of the full expression, long enough for the cast to
    // look at its type.
    EXPECT_NE(nullptr, dynamic_cast<ManagementAuthenticationPassword*>(
                           manager->generateAuthenticationMethod(&both, nullptr).get()));
    DataSet code = params("portal.test", "activationCode", "code");
    code.setAttribute("sharedSecret", DataSet("secret"));
    EXPECT_NE(nullptr, dynamic_cast<ManagementAuthenticationActivationCode*>(
                           manager->generateAuthenticationMethod(&code, nullptr).get()));
    DataSet secret = params("portal.test", "sharedSecret", "secret");
    EXPECT_NE(nullptr, dynamic_cast<ManagementAuthenticationSharedSecret*>(
                           manager->generateAuthenticationMethod(&secret, nullptr).get()));
}

TEST_F(ManagementManagerTest, AttachTaskEndsWithTheResultAndOneRunsAtATime) {
    portalWith(TestPortal::Cert::Good);
    TestPortal::Route r;
    r.method = "POST";
    r.path = "/users/gina";
    r.body = "<obj><att id=\"sharedSecret\"><val>s</val></att><att id=\"deviceName\"><val>gina-dev</val></att></obj>";
    // The late answer holds the task in its attaching stage, so that its text can be seen and a
    // second attach meets one still running.
    r.delaySeconds = 1;
    sPortal->route(r);
    DataSet p = params("portal.test");
    // Starts the attach and answers at once with the task's id; the work itself goes on in the
    // background.
    DataSet answer = manager->execute("ServicesStatus", "attachAndSave", "", &p, nullptr);
    const int id = answer.getAttribute("id").intValue();
    ASSERT_GT(id, 0);
    // Read before any pumping, while the task still carries its first text.
    EXPECT_EQ("Connecting to portal", text(BgTaskMgr::instance()->GetTaskDataSet(id), "description"));
    EXPECT_EQ("Already trying to attach", failureOf(params("portal.test")));
    // Also ends when the task has stopped, so an early failure is reported by the checks below
    // instead of using up the wait.
    ASSERT_TRUE(pumpUntil([&] {
        return text(BgTaskMgr::instance()->GetTaskDataSet(id), "description") == "Attaching device" ||
               !BgTaskMgr::instance()->isRunning(id);
    }));
    const DataSet task = waitTask(id);
    EXPECT_EQ(taskRunningStatusString(TASK_STATUS_COMPLETED), text(task, "status")) << DataSet::toXML(task);
    EXPECT_EQ("AttachOK", text(task, "result/rc")) << DataSet::toXML(task);
    // The device name from the portal's answer must have reached the stored settings.
    EXPECT_EQ("gina-dev", text(database.read("/config/services/"), "deviceName"));
    EXPECT_FALSE(manager->isBusy());
}

TEST_F(ManagementManagerTest, CertificateFailuresBecomeResultsToTrust) {
    // Only the chain of another authority must bring caDetails with a fingerprint; the other three
    // cases speak of the server's own certificate.
    const struct {
        TestPortal::Cert cert;
        const char* rc;
        bool errorMessage;
        bool caDetails;
    } cases[] = {
        {TestPortal::Cert::SelfSigned, "UntrustedCertSelfSigned", false, false},
        {TestPortal::Cert::Expired, "UntrustedCertExpired", false, false},
        {TestPortal::Cert::WrongName, "UntrustedCertDNS", false, false},
        {TestPortal::Cert::OtherCAChain, "UntrustedCA", false, true},
    };
    for (const auto& c : cases) {
        portalWith(c.cert);
        DataSet p = params("portal.test");
        const int id = manager->attach(&p, nullptr, false);
        const DataSet task = waitTask(id);
        EXPECT_EQ(taskRunningStatusString(TASK_STATUS_FAILED), text(task, "status")) << c.rc;
        EXPECT_EQ(c.rc, text(task, "result/rc")) << DataSet::toXML(task);
        // A missing member reads as <null>, so both sides are a plain yes or no: the member is
        // there exactly when the case says so.
        EXPECT_EQ(c.errorMessage, text(task, "result/errorMessage") != "<null>") << c.rc;
        EXPECT_EQ(c.caDetails, text(task, "result/caDetails/sha1Fingerprint") != "<null>") << DataSet::toXML(task);
    }
}

TEST_F(ManagementManagerTest, UnreachableServerFailsTheTaskWithConnectFailure) {
    // The name and its SRV record resolve, and only the connection is refused; this sets the
    // failure apart from a lookup error.
    serveRecords({{unsigned(sPortal->refusingPort("portal.test")), 10, 0}});
    DataSet p = params("portal.test");
    const int id = manager->attach(&p, nullptr, false);
    const DataSet task = waitTask(id);
    EXPECT_EQ(taskRunningStatusString(TASK_STATUS_FAILED), text(task, "status"));
    EXPECT_EQ("connectFailure", text(task, "result/rc")) << DataSet::toXML(task);
}

}  // namespace
