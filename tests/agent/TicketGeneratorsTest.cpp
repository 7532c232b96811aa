// The ticket commands of the local sign-in when no portal link or Kerberos
// helper is there to answer them.
#include "agent/login/KerbTicketGenerator.h"
#include "agent/login/SSOTicketGenerator.h"
#include "db/CmdResponseIface.h"
#include "db/OngoingCommandIface.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "tests/agent/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts a completion, an error and an abort in one number, so a test can show that no answer of
// any kind arrived by comparing it with zero.
class Recorder : public CmdResponseIface {
public:
    void cmdComplete(DataSet) override { ++answers; }
    void cmdError(int, const std::string&) override { ++answers; }
    void cmdAborted() override { ++answers; }
    int answers = 0;
};

class TicketGeneratorsTest : public agenttest::AgentDBFixture {};

TEST_F(TicketGeneratorsTest, TicketsAreNeverAskedSynchronously) {
    KerbTicketGenerator kerberos(db, nullptr);
    DataSet params = DataSet::fromXML("<obj><att id=\"serverName\"><val>portal.test</val></att></obj>");
    EXPECT_THROW(kerberos.execute("DeviceStatus", "getKerbTicket", "/status/device", &params, nullptr), Exception);
    Recorder recorder;
    try {
        // A normal return fails the test: the refusal has to arrive as an exception thrown out of
        // this call.
        kerberos.executeOngoing("DeviceStatus", "getKerbTicket", "/status/device", &params, &recorder, nullptr);
        ADD_FAILURE() << "answered without a Kerberos helper";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), KerbTicketGenerator::kNotSupported);
    }
    // No serverName here. The same generator now gives a different message, so the missing name is
    // noticed before the lack of support is reported.
    DataSet none = DataSet::fromXML("<obj/>");
    try {
        kerberos.executeOngoing("DeviceStatus", "getKerbTicket", "/status/device", &none, &recorder, nullptr);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to get server name");
    }
    // Both refusals were thrown, so the callback must not have been told as well; a caller would
    // otherwise see one failure twice.
    EXPECT_EQ(recorder.answers, 0);
}

TEST_F(TicketGeneratorsTest, SSOTicketWaitsForItsTimeOutWhileThePortalIsAway) {
    // Declared before the module that takes its address, so it is destroyed after it.
    DummyIPHelper ip(ServiceDispatcher::instance());
    ManagementModule module(ManagementModuleCollaborators{db, &ip},
                            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:01", "device-id", "Test OS", false},
                            "/config/cloudbackup", 0, true);
    start();
    SSOTicketGenerator generator(db, &module);
    Recorder recorder;
    OngoingCommandIface* pending =
        generator.executeOngoing("DeviceStatus", "getSSOTicket", "/status/device", nullptr, &recorder, nullptr);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->getTimeout(), 60);
    // Aborting has to be silent towards the one who asked: cmdAborted would also raise the count,
    // which must still be 0 afterwards.
    pending->abortCommand();
    EXPECT_EQ(recorder.answers, 0);
    try {
        // A command name the generator does not know is refused by an exception that repeats the
        // name, not through the recorder.
        generator.executeOngoing("DeviceStatus", "other", "/status/device", nullptr, &recorder, nullptr);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Internal Error - SSOTicketGenerator got unexpected command other");
    }
}

}  // namespace
