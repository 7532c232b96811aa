/*
 * Follows a server event from the registration of a consumer, through the consumer's queue, to the
 * answer of its consumeEvent command, and separately checks which connection events reach a
 * listener. The fixture creates a database from a small schema in a temporary directory, and
 * sessions send their commands to kPath on it. A raised event is queued for each consumer whose
 * registration matches, and a consume takes one event at once or waits for the next. The answer to
 * a waiting consume is given in a dispatcher pass, so the tests call execDeferred themselves
 * instead of running a loop. Database, manager and dispatcher are shared instances, which is why
 * teardown has a fixed order.
 */
#include "libagent/ServerEvent.h"

#include "common/Paths.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "libagent/ClientConnectionEventsManager.h"
#include "libagent/ConsumersManager.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/libagent/RequestTestUtil.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

// The serverEvents field below status is what kPath leads to, and its three methods are the
// commands the tests send. The filter is not mandatory because a registration without one is valid
// and matches events whatever their parameters.
const char* const kSchema = R"(<?xml version="1.0" encoding="UTF-8"?>
<schema>
    <enum id="SessionSource" type="str"><option id="local">local</option></enum>
    <class id="EventRegistration">
        <field id="eventId" type="str"/>
        <field id="consumerId" type="str"/>
        <field id="filter" type="str" mandatory="false"/>
    </class>
    <class id="EventConsumer">
        <field id="consumerId" type="str"/>
    </class>
    <class id="ServerEvents">
        <method id="registerEvent" param="EventRegistration"/>
        <method id="unregisterEvent" param="EventRegistration"/>
        <method id="consumeEvent" param="EventConsumer"/>
    </class>
    <class id="Config"/>
    <class id="DeviceStatus">
        <field id="serverEvents" type="ServerEvents" mandatory="false"/>
    </class>
    <class id="Defaults"/>
    <class id="Proc"/>
    <class id="Device">
        <field id="config" type="Config"/>
        <field id="status" type="DeviceStatus"/>
        <field id="defaults" type="Defaults" mandatory="false"/>
        <field id="proc" type="Proc" mandatory="false"/>
    </class>
</schema>
)";

const char* const kPath = "/status/serverEvents";

// Records the answers of "consumeEvent": the event ids in order.
class EventClient : public RecordingResponse {
public:
    // An answer without an eventId is recorded as an empty string, so ids grows by exactly one
    // with each completion.
    void cmdComplete(DataSet answer) override {
        RecordingResponse::cmdComplete(answer);
        ids.push_back(answer.getAttribute("eventId").value(""));
        last = answer;
    }
    std::vector<std::string> ids;
    DataSet last;
};

class ServerEventTest : public ::testing::Test {
protected:
    // The schema file and the path overrides have to be in place before DB::instance() is called,
    // and the manager is fetched only once the database exists. If mkdir fails, the assertion
    // leaves db null, which the delete in TearDown tolerates.
    void SetUp() override {
        ASSERT_EQ(0, mkdir((mTemp / "etc").c_str(), 0755));
        mTemp.writeFile("etc/schema.xml", kSchema);
        Paths::setOverride(PathId::EtcDir, mTemp / "etc");
        Paths::setOverride(PathId::DbDir, mTemp.path());
        db = DB::instance();
        manager = ConsumersManager::getInstnace();
    }

    void TearDown() override {
        // Answers still posted run (and free themselves) before the next test.
        ServiceDispatcher::instance()->execDeferred();
        // The manager goes before the database it works on, and the overrides are cleared last,
        // when neither is left to use the directories.
        ConsumersManager::resetInstance();
        delete db;
        Paths::clearOverrides();
    }

    // The caller owns the session, and resetting the pointer ends it, which some tests do on
    // purpose. A session held in a local of the test body is gone before TearDown deletes the
    // database.
    std::unique_ptr<NASSession> session(tUserPermission permission = PERM_FULL) {
        return std::unique_ptr<NASSession>(NASSession::generateSession(
            db, SessionPeer::localUser("tray"), "tray", permission, "local", "", 2, SessionFlags::standard()));
    }

    static DataSet command(const char* name, DataSet param) {
        return NASSession::generateCmdDS(name, param, 1);
    }

    static DataSet registration(const char* eventId, const char* consumerId,
                                const char* filter = nullptr) {
        DataSet r(DataSet::OBJ);
        r.setAttribute("eventId", DataSet(eventId));
        r.setAttribute("consumerId", DataSet(consumerId));
        // Without a filter the attribute is left out altogether, which is not the same as
        // registering an empty one.
        if (filter) r.setAttribute("filter", DataSet(filter));
        return r;
    }

    void registerFor(NASSession& s, const char* eventId, const char* consumerId,
                     const char* filter = nullptr) {
        s.execute(kPath, command("registerEvent", registration(eventId, consumerId, filter)));
    }

    // Returns null when a queued event answered the command on the spot, and otherwise the command
    // that now waits in the session. The client is passed as a plain pointer, so it must live
    // until the wait has been answered, aborted or cancelled.
    OngoingCommandIface* consume(NASSession& s, const char* consumerId, CmdResponseIface* client) {
        DataSet param(DataSet::OBJ);
        param.setAttribute("consumerId", DataSet(consumerId));
        return s.executeOngoing(kPath, command("consumeEvent", param), client);
    }

    static DataSet params(const char* name, const char* value) {
        DataSet p(DataSet::OBJ);
        p.setAttribute(name, DataSet(value));
        return p;
    }

    TempDir mTemp;
    DB* db = nullptr;
    ConsumersManager* manager = nullptr;
};

TEST_F(ServerEventTest, QueuedEventsAnswerConsumesAtOnceInOrder) {
    auto s = session();
    registerFor(*s, "SyncStatus", "tray");
    ServerEvent("SyncStatus")(params("n", "1"));
    ServerEvent("SyncStatus")(params("n", "2"));
    ServerEvent("Other")();

    EventClient client;
    EXPECT_EQ(nullptr, consume(*s, "tray", &client));
    EXPECT_EQ(nullptr, consume(*s, "tray", &client));
    // Each consume takes one event, so two completions empty the queue and the second answer
    // carries n = 2. The event "Other" has no registration here.
    ASSERT_EQ(2, client.completes);
    EXPECT_STREQ("2", client.last.getAttribute("params").getAttribute("n").value());
    EXPECT_EQ(0u, s->ongoingCount());
}

// Events match when they carry the filter's member with the same value: state = on passes, while
// state = off, a missing state or no parameters at all do not. The unfiltered consumer "all"
// receives every case and shows that the event really was raised.
TEST_F(ServerEventTest, FilterDecidesWhoReceives) {
    const char* filter = "<obj><att id=\"state\"><val>on</val></att></obj>";
    const struct {
        const char* name;
        DataSet params;
        bool delivered;
    } cases[] = {
        {"same value", params("state", "on"), true},
        {"other value", params("state", "off"), false},
        {"no params", DataSet::NullDataSet, false},
        {"other member", params("mode", "on"), false},
    };
    auto s = session();
    registerFor(*s, "SyncStatus", "filtered", filter);
    registerFor(*s, "SyncStatus", "all");
    // A second registration of the same consumer keeps the first filter.
    registerFor(*s, "SyncStatus", "filtered");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cloning keeps the added member out of the table's own entry. The extra member shows that
        // a filter ignores parameters it does not name, and null parameters stay null to test that
        // case itself.
        DataSet full = c.params == DataSet::NullDataSet ? c.params : c.params.clone();
        if (full != DataSet::NullDataSet) full.setAttribute("extra", DataSet("x"));
        ServerEvent("SyncStatus").raiseEvent(full);
        EXPECT_EQ(c.delivered ? 1u : 0u, manager->data().getSession("filtered")->pendingCount());
        EXPECT_EQ(1u, manager->data().getSession("all")->pendingCount());
        EventClient drain;
        consume(*s, "all", &drain);
        // A consume on an empty queue would wait instead of completing, so "filtered" is drained
        // only when it got the event. Both queues are then empty for the next case, which the
        // pending counts above rely on.
        if (c.delivered) consume(*s, "filtered", &drain);
        EXPECT_EQ(c.delivered ? 2 : 1, drain.completes);
        // The drain client ends with this iteration, so no command may go on waiting with a
        // pointer to it.
        s->cancelOngoingCommands();
    }
    // A filter that cannot be parsed makes the registration fail before a consumer exists, so the
    // lookup finds nothing.
    EXPECT_THROW(registerFor(*s, "SyncStatus", "bad", "not xml"), Exception);
    EXPECT_EQ(nullptr, manager->data().getSession("bad"));
}

TEST_F(ServerEventTest, EventRaisedOnAWorkerAnswersTheWaitingConsumeOnTheNextPass) {
    auto s = session();
    registerFor(*s, "SyncStatus", "tray");
    EventClient client;
    OngoingCommandIface* waiting = consume(*s, "tray", &client);
    ASSERT_NE(nullptr, waiting);
    // Nothing to deliver: it waits, and never times out.
    EXPECT_EQ(-1, waiting->getTimeout());
    // A pass without an event must leave the waiting consume unanswered.
    ServiceDispatcher::instance()->execDeferred();
    EXPECT_EQ(0, client.calls);

    std::thread worker([] { ServerEvent("SyncStatus")(params("state", "on")); });
    // Joining makes sure the event has been raised completely, so zero calls afterwards means the
    // worker only posted the answer. It is delivered on the thread that runs execDeferred, and the
    // client's unguarded vector is therefore never touched by the worker.
    worker.join();
    EXPECT_EQ(0, client.calls);
    ServiceDispatcher::instance()->execDeferred();
    ASSERT_EQ(1, client.completes);
    EXPECT_EQ(std::vector<std::string>{"SyncStatus"}, client.ids);
    EXPECT_EQ(0u, s->ongoingCount());
}

TEST_F(ServerEventTest, AbortedConsumeIsFreedAndLaterEventsWait) {
    auto s = session();
    registerFor(*s, "SyncStatus", "web");
    EventClient gone;
    OngoingCommandIface* waiting = consume(*s, "web", &gone);
    ASSERT_NE(nullptr, waiting);
    // Aborting the command itself tells the client nothing, unlike the end of a session further
    // down. The event raised next must not be spent on the aborted command but stay queued for a
    // later consume.
    waiting->abortCommand();
    ServerEvent("SyncStatus")();
    ServiceDispatcher::instance()->execDeferred();
    EXPECT_EQ(0, gone.calls);
    EXPECT_EQ(1u, manager->data().getSession("web")->pendingCount());

    EventClient next;
    EXPECT_EQ(nullptr, consume(*s, "web", &next));
    EXPECT_EQ(1, next.completes);

    // A session that ends while its consume waits aborts it once.
    EventClient waitingClient;
    // The previous consume took the only queued event, so this one has to wait.
    ASSERT_NE(nullptr, consume(*s, "web", &waitingClient));
    s.reset();
    // The extra pass would bring out a second answer if one were still posted after the abort.
    ServiceDispatcher::instance()->execDeferred();
    EXPECT_EQ(1, waitingClient.aborts);
    EXPECT_EQ(1, waitingClient.calls);
}

// A consumer has at most one waiting consume. The newer one replaces the older, which is told of
// the abort, and the single event goes to the newer alone. An ongoing count of zero shows that
// both have left the session.
TEST_F(ServerEventTest, ASecondConsumeAnswersTheFirstAsAborted) {
    auto s = session();
    registerFor(*s, "SyncStatus", "tray");
    EventClient first, second;
    ASSERT_NE(nullptr, consume(*s, "tray", &first));
    ASSERT_NE(nullptr, consume(*s, "tray", &second));
    ServerEvent("SyncStatus")();
    ServiceDispatcher::instance()->execDeferred();
    EXPECT_EQ(1, first.aborts);
    EXPECT_EQ(1, first.calls);
    EXPECT_EQ(1, second.completes);
    EXPECT_EQ(1, second.calls);
    EXPECT_EQ(0u, s->ongoingCount());
}

TEST_F(ServerEventTest, ConsumerIdsBelongToTheirSession) {
    auto owner = session();
    auto other = session(PERM_FULL);
    registerFor(*owner, "SyncStatus", "tray");
    EventClient client;
    // While the owner's session lives, consuming, registering and unregistering under its id all
    // throw for another session, and the client hears nothing.
    EXPECT_THROW(consume(*other, "tray", &client), Exception);
    EXPECT_THROW(registerFor(*other, "SyncStatus", "tray"), Exception);
    EXPECT_THROW(other->execute(kPath, command("unregisterEvent", registration("SyncStatus", "tray"))),
                 Exception);
    EXPECT_EQ(0, client.calls);

    // Once the owner has ended, the id starts afresh for whoever uses it.
    ServerEvent("SyncStatus")();
    owner.reset();
    // A non-null result means the consume found no event and waits, so the one queued for the
    // ended owner is gone. It also shows that a consume needs no registration before it.
    EXPECT_NE(nullptr, consume(*other, "tray", &client))
        << "an event of the ended session was handed over";
    // The client is declared after this session and so destroyed before it, hence the waiting
    // command is cancelled while the client still exists.
    other->cancelOngoingCommands();
    EXPECT_EQ(0, client.completes);

    // A read-only session may register but not consume.
    auto reader = session(PERM_READ);
    registerFor(*reader, "SyncStatus", "reader");
    EXPECT_THROW(consume(*reader, "reader", &client), Exception);
}

// With five events more than the limit, numbers 0 to 4 are dropped and counted. The first one
// delivered is therefore n = 5, which equals extra.
TEST_F(ServerEventTest, PendingEventsAreBoundedOldestDroppedFirst) {
    auto s = session();
    registerFor(*s, "Tick", "slow");
    const size_t extra = 5;
    for (size_t i = 0; i < ConsumerSession::kMaxPendingEvents + extra; ++i)
        ServerEvent("Tick")(params("n", std::to_string(i).c_str()));
    ConsumerSession* consumer = manager->data().getSession("slow");
    EXPECT_EQ(ConsumerSession::kMaxPendingEvents, consumer->pendingCount());
    EXPECT_EQ(extra, consumer->droppedCount());
    EventClient client;
    consume(*s, "slow", &client);
    EXPECT_EQ(std::to_string(extra),
              client.last.getAttribute("params").getAttribute("n").value(""));
}

TEST_F(ServerEventTest, UnregisterStopsDeliveryButKeepsQueuedEvents) {
    auto s = session();
    registerFor(*s, "SyncStatus", "tray");
    ServerEvent("SyncStatus")();
    s->execute(kPath, command("unregisterEvent", registration("SyncStatus", "tray")));
    ServerEvent("SyncStatus")();
    // The count of one is the event raised before unregistering. The consumer itself still exists,
    // as the lookup would otherwise return null.
    EXPECT_EQ(1u, manager->data().getSession("tray")->pendingCount());
    // Nobody registered: raising does nothing.
    ServerEvent("Nobody")();
}

class Recorder : public ClientNotificationInterface {
public:
    void logOutEvent() override { calls.push_back("logout"); }
    void loginEvent() override { calls.push_back("login"); }
    void networkLostEvent() override { calls.push_back("lost"); }
    void networkOkEvent() override { calls.push_back("ok"); }
    std::vector<std::string> calls;
};

// Client and server notifications arrive through the same listener methods, so the order of the
// recorded calls tells them apart. Client logout is raised before client login, but server login
// before server logout. CLIENT_LOGIN_LOGOUT therefore expects logout first, and
// SERVER_LOGIN_LOGOUT expects login first.
TEST(ClientConnectionEventsTest, ListenersReceiveTheirTypesOnly) {
    typedef ClientConnectionEventsManager M;
    const struct {
        M::eventType type;
        std::vector<std::string> expected;
    } cases[] = {
        {M::CLIENT_LOGOUT, {"logout"}},
        {M::CLIENT_LOGIN_LOGOUT, {"logout", "login"}},
        {M::SERVER_LOGIN, {"login"}},
        {M::SERVER_LOGIN_LOGOUT, {"login", "logout"}},
        {M::NETWORK_LOST_OK, {"lost", "ok"}},
        {M::NETWORK_OK, {"ok"}},
    };
    for (const auto& c : cases) {
        M manager;
        Recorder recorder;
        manager.addListenerToEvents(&recorder, c.type);
        manager.addListenerToEvents(&recorder, M::NETWORK_LOST);  // the first type stays
        // A null listener must not disturb the notifications that follow.
        manager.addListenerToEvents(nullptr, M::CLIENT_LOGIN);
        manager.notificationOfClientLogoutEvent();
        manager.notificationOfClientLoginEvent();
        manager.notificationOfServerLoginEvent();
        manager.notificationOfServerLogoutEvent();
        manager.notificationOfServerNetworkLostEvent();
        manager.notificationOfServerNetworkOkEvent();
        EXPECT_EQ(c.expected, recorder.calls) << c.type;
        // After removal the listener must hear nothing more, so the recorded calls stay as they
        // were.
        manager.delListener(&recorder);
        manager.notificationOfClientLogoutEvent();
        EXPECT_EQ(c.expected, recorder.calls);
    }
}

// Tests of one process run one after another, each on a database of its
// own: the next one's event commands must reach a manager of its database,
// never one bound to a database that is gone.
TEST(ServerEventDatabaseTest, ALaterDatabaseServesTheEventCommandsItself) {
    {
        tasktest::TempDatabase first;
        // Called only for its effect: a manager exists while the first database is alive, and that
        // database ends with this block.
        ConsumersManager::getInstnace();
    }
    tasktest::TempDatabase second;
    ConsumersManager* manager = ConsumersManager::getInstnace();
    std::unique_ptr<NASSession> session(NASSession::generateSession(
        second.db, SessionPeer::localUser("tray"), "tray", PERM_FULL, "local", "", 2, SessionFlags::standard()));
    DataSet registration(DataSet::OBJ);
    registration.setAttribute("eventId", DataSet("later"));
    registration.setAttribute("consumerId", DataSet("c1"));
    session->execute(kPath, NASSession::generateCmdDS("registerEvent", registration, 1));
    DataSet event(DataSet::OBJ);
    event.setAttribute("eventId", DataSet("later"));
    // The registration went in through a session command and is looked up through getInstnace, so
    // finding exactly c1 proves that both reach the same manager.
    EXPECT_EQ(manager->data().getRegisteredConsumers(event), std::set<std::string>{"c1"});
}

}  // namespace
