// The server-type probe against the fake DNS and the test portal's NAS role:
// which lookups decide, what a "/config/serverType" answer means, and that a
// server nobody reaches leaves the recorded type alone.
#include "agent/serverAttach/ServerType.h"
#include "db/DB.h"
#include "libagent/BgTaskMgr.h"
#include "tests/agent/ServerAttachSupport.h"

#include <algorithm>
#include <memory>
#include <string>

using namespace attachtest;
using aapitest::pumpUntil;

namespace {

// Runs the server-type probe as a background task against the fixture's DNS and test portal, then
// compares the task's result with the type stored in the database. The probing tests arrange
// service records, a proxy or a fixed answer, call probe() and check the Outcome it gathers. Log
// marks taken beforehand limit connection and request counts to the probe under test. The prober
// holds a type of its own beside the recorded one, and the last two tests write the database
// directly to see how the held type follows.
class ServerTypeTest : public ServerAttachFixture {
protected:
    static void SetUpTestSuite() {
        ServerAttachFixture::SetUpTestSuite();
        TestCertificates::Server probe;
        probe.name = "probe";
        probe.subject = "/CN=probe.test";
        probe.altNames = "DNS:probe.test";
        // Needs the portal that the base class has just set up. The listener is made once for the
        // suite, so its port is kept in a static for each test's SetUp.
        sProbePort = sPortal->listen("probe", sPortal->certificates().makeServer(probe));
    }
    void SetUp() override {
        ServerAttachFixture::SetUp();
        prober = std::make_unique<ServerType>(database.db);
        loadDB();
        // A name without service records is reached on this port, which is how probe.test ends up
        // at the "probe" listener.
        defaultPort(sProbePort);
    }
    void TearDown() override {
        // The prober was built on the fixture's database, so it goes before the base class tears
        // down.
        prober.reset();
        ServerAttachFixture::TearDown();
    }
    struct Outcome {
        int status;
        std::string type;    // the recorded serverType, "<null>" when none
        std::string result;  // the task result's serverType or errorMessage
        std::string rc;
    };
    // Starts the update and pumps until its task has stopped running. A timeout is only an EXPECT
    // failure, so the Outcome is still filled from whatever state the task and the database have
    // by then.
    Outcome probe(const std::string& server) {
        const int id = prober->updateServerType(server, nullptr);
        EXPECT_TRUE(pumpUntil([&] { return !BgTaskMgr::instance()->isRunning(id); }, 120000)) << server;
        const DataSet task = BgTaskMgr::instance()->GetTaskDataSet(id);
        const DataSet result = task.getPathNoThrow("result");
        Outcome o;
        o.status = taskRunningStatusOrdinal(text(task, "status"));
        // Read from the database and not from the task: after a failed probe this can still say
        // "portal" while the result holds an error.
        o.type = text(read("/config/agent"), "serverType/serverType");
        o.result = text(result, "serverType") != "<null>" ? text(result, "serverType") : text(result, "errorMessage");
        o.rc = text(result, "rc");
        return o;
    }
    // Counts accepted connections, not requests, so zero shows that the listener was not even
    // connected to.
    int accepted(const std::string& listener, int since) {
        return int(sPortal->log({{"kind", "accept"}, {"listener", listener}}, since).size());
    }
    // Changes three attributes of the node at that path and writes the whole node back. It returns
    // void because ASSERT_TRUE needs that, and a failure there leaves this helper, not the calling
    // test.
    void setProxy() {
        DataSet proxy = database.db->constructFromPath("/config/network/proxy");
        proxy.setAttribute("configurationMode", DataSet("manual"));
        proxy.setAttribute("address", DataSet("127.0.0.1"));
        proxy.setAttribute("port", DataSet(3128));
        ASSERT_TRUE(database.db->setWithTransaction("/config/network/proxy", proxy));
    }

    inline static int sProbePort = 0;
    std::unique_ptr<ServerType> prober;
};

TEST_F(ServerTypeTest, ANasServiceRecordMeansNasWithoutAnyConnection) {
    // The second round adds a portal record for the same name; the answer must stay NAS, so the
    // NAS record wins when both exist.
    for (bool alsoPortal : {false, true}) {
        nasRecord();
        if (alsoPortal) record("zovra", "nas.test", "nas.test", sNasPort);
        const int since = sPortal->mark();
        const Outcome o = probe("nas.test");
        EXPECT_EQ(TASK_STATUS_COMPLETED, o.status) << alsoPortal;
        EXPECT_EQ("NAS", o.type);
        EXPECT_EQ("NAS", o.result);
        EXPECT_EQ("nas.test", text(read("/config/agent/serverType"), "serverName"));
        EXPECT_EQ(0, accepted("nas", since));
        EXPECT_EQ("NAS", prober->getServerType());
        EXPECT_FALSE(prober->isPortal());
    }
}

TEST_F(ServerTypeTest, AProxyMeansPortalWithoutFurtherLookup) {
    setProxy();
    const Outcome o = probe("portal.test");
    EXPECT_EQ(TASK_STATUS_COMPLETED, o.status);
    EXPECT_EQ("portal", o.type);
    const std::vector<std::string> asked = queries();
    // With a proxy set, the _KOLP lookup still goes out once, but the _zovra lookup is skipped and
    // the type becomes portal without it.
    EXPECT_EQ(1, std::count(asked.begin(), asked.end(), "_KOLP._tcp.portal.test"));
    EXPECT_EQ(0, std::count(asked.begin(), asked.end(), "_zovra._tcp.portal.test"));
    EXPECT_TRUE(prober->isPortal());
}

TEST_F(ServerTypeTest, APortalServiceRecordMeansPortal) {
    portalRecord();
    const int since = sPortal->mark();
    const Outcome o = probe("portal.test");
    EXPECT_EQ(TASK_STATUS_COMPLETED, o.status);
    EXPECT_EQ("portal", o.type);
    EXPECT_EQ("portal", o.result);
    EXPECT_EQ(0, accepted("cert-0", since) + accepted("probe", since));
    // The ended probe reads back in the list of every background task.
    const DataSet tasks = read("/proc/bgtasks");
    // Exactly one entry: the finished probe stays listed and no other task is there, which makes
    // get(0) below the right one.
    ASSERT_TRUE(tasks.listLenEquals(1));
    EXPECT_EQ("portal", text(tasks.get(0), "result/serverType"));
}

TEST_F(ServerTypeTest, WithoutRecordsTheServersOwnAnswerDecides) {
    // An answer naming both kinds counts as NAS, and so does "close". Only the unrecognised text
    // fails, and it records no type.
    const struct {
        const char* answer;
        int status;
        const char* type;
        const char* result;
    } cases[] = {
        {"NAS", TASK_STATUS_COMPLETED, "NAS", "NAS"},
        {"portal", TASK_STATUS_COMPLETED, "portal", "portal"},
        {"a NAS and a portal", TASK_STATUS_COMPLETED, "NAS", "NAS"},
        {"close", TASK_STATUS_COMPLETED, "NAS", "NAS"},
        {"something else", TASK_STATUS_FAILED, "<null>", "This portal doesn't support Cloud Agents"},
    };
    for (const auto& c : cases) {
        // Clears the recorded type so that the failing row reads "<null>" and not the "NAS" left
        // by the row before.
        ASSERT_TRUE(database.db->setWithTransaction("/config/agent/serverType", DataSet::NullDataSet));
        sPortal->nasRole("probe", {{"serverType", c.answer}});
        const int since = sPortal->mark();
        const Outcome o = probe("probe.test");
        EXPECT_EQ(c.status, o.status) << c.answer;
        EXPECT_EQ(c.type, o.type) << c.answer;
        EXPECT_EQ(c.result, o.result) << c.answer;
        EXPECT_EQ(c.status == TASK_STATUS_FAILED ? "connectFailure" : "<null>", o.rc) << c.answer;
        const auto asked = sPortal->log({{"kind", "request"}, {"path", "/config/serverType"}}, since);
        // One request per probe, for the "close" row too; the assertion also guards asked[0]
        // below.
        ASSERT_EQ(1u, asked.size()) << c.answer;
        EXPECT_EQ("GET", asked[0]["method"].asString());
    }
}

TEST_F(ServerTypeTest, AnUnreachableServerFailsAndKeepsTheType) {
    portalRecord();
    // Gives the agent a recorded type first, so that there is something for the failed probe to
    // keep.
    ASSERT_EQ("portal", probe("portal.test").type);
    defaultPort(sPortal->refusingPort("refusing"));
    const Outcome o = probe("probe.test");
    EXPECT_EQ(TASK_STATUS_FAILED, o.status);
    EXPECT_EQ("portal", o.type);
    EXPECT_EQ("connectFailure", o.rc);
    // The wording of the error is left open; it only has to be present and not empty.
    EXPECT_NE("<null>", o.result);
    EXPECT_NE("", o.result);
    EXPECT_TRUE(prober->isPortal());
}

// Each row puts the two links in opposite states, so reading the wrong one flips the result. With
// type portal, "Connecting" and a connected NAS link, the expected answer is false.
TEST_F(ServerTypeTest, IsConnectedFollowsTheLinkOfTheHeldType) {
    const struct {
        const char* type;
        const char* portalState;
        bool nasConnected;
        bool expected;
    } cases[] = {
        {"portal", "Connected", false, true},
        {"portal", "Connecting", true, false},
        {"NAS", "Connected", false, false},
        {"NAS", "Disconnected", true, true},
    };
    for (const auto& c : cases) {
        DataSet type(DataSet::OBJ, "AgentServerType");
        type.setAttribute("serverType", DataSet(c.type));
        ASSERT_TRUE(database.db->setWithTransaction("/config/agent/serverType", type));
        ASSERT_TRUE(database.db->setWithTransaction("/status/services/ZovraPortal/connectionState",
                                                    DataSet(c.portalState)));
        ASSERT_TRUE(database.db->setWithTransaction("/status/agent/internalStatus/connected", DataSet(c.nasConnected)));
        EXPECT_EQ(c.expected, prober->isConnected()) << c.type << " " << c.portalState;
    }
}

TEST_F(ServerTypeTest, ANullTypeKeepsTheHeldOne) {
    nasRecord();
    probe("nas.test");
    // Nulling the node empties only the recorded type; the prober goes on answering with the one
    // it learned from the probe.
    ASSERT_TRUE(database.db->setWithTransaction("/config/agent/serverType", DataSet::NullDataSet));
    EXPECT_EQ("NAS", prober->getServerType());
}

}  // namespace
