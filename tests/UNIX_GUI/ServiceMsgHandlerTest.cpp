// The server-event listener against the fake agent: registrations, the
// long poll, each event's signal, and the fall-back to one check a second.
#include "UNIX_GUI/tray/ServiceMsgHandler.h"
#include "UNIX_GUI/windows/NotificationArgument.h"
#include "common/AAPITypes.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/ServerEventXml.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/UNIX_GUI/UrlRecorder.h"
#include "tests/support/FakeAgent.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <memory>
#include <string>
#include <vector>

namespace {

// One incomingNotificationSignal, copied out of its heap argument so that it can be compared
// later. counters stays empty except for notifyFileChange, where it holds added, updated, deleted,
// newFolderShared and secondsElapsed, in that order.
struct Notice {
    QString key;
    int id;
    QString text;
    std::vector<int> counters;
};

// Pairs a FakeAgent with a listener that meets it on the overridden API socket path. The
// listener's signals are recorded in plain members: the lambdas run in the thread of receiver,
// which is the test's own, so these members need no lock but do need a running event loop, hence
// the waitUntil calls before they are read.
class ServiceMsgHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Queued delivery copies the arguments through Qt's meta-type registry, so the enum has to
        // be registered there before the listener emits from its own thread.
        qRegisterMetaType<NotificationDispatcher::NotificationId>("NotificationDispatcher::NotificationId");
        Paths::setOverride(PathId::ApiSocket, folders.dir() / "api");
    }
    // The path override is cleared last, once neither the agent nor the listener is left to use
    // it.
    void TearDown() override {
        agent.reset();
        listener.reset();
        Paths::clearOverrides();
    }
    // May be called again after agent.reset(): the new agent takes the same socket path and starts
    // with an empty request log. The scripted status reply is what lets the connectivity check
    // succeed.
    void startAgent() {
        agent = std::make_unique<FakeAgent>(folders.dir() / "api");
        agent->script(AAPI_GET, "/status/agent", {{200, "<obj class=\"AgentStatus\"/>"}});
    }
    void startListener() {
        listener = std::make_unique<ServiceMsgHandler>();
        QObject::connect(listener.get(), &ServiceMsgHandler::incomingNotificationSignal, &receiver,
                         [this](QString key, NotificationDispatcher::NotificationId id, void* argument) {
                             Notice notice{key, id, {}, {}};
                             if (id == NotificationDispatcher::notifyFileChange) {
                                 // The signal hands over ownership of its untyped argument, and
                                 // the id alone tells the type behind it: a NotificationArgument
                                 // for notifyFileChange, a QString otherwise. Each branch has to
                                 // cast to the matching type, or the delete at the end of the
                                 // block would run on the wrong one.
                                 std::unique_ptr<NotificationArgument> record(
                                     static_cast<NotificationArgument*>(argument));
                                 notice.text = record->m_path + "|" + record->m_fileName;
                                 notice.counters = {record->m_added, record->m_updated, record->m_deleted,
                                                    record->m_newFolderShared, record->m_secondsElapsed};
                             } else {
                                 std::unique_ptr<QString> text(static_cast<QString*>(argument));
                                 notice.text = *text;
                             }
                             notices.push_back(notice);
                         });
        QObject::connect(listener.get(), &ServiceMsgHandler::updateProgressSignal, &receiver,
                         [this](QString key, int value) { progress.emplace_back(key, value); });
        QObject::connect(listener.get(), &ServiceMsgHandler::serviceIsUpSignal, &receiver, [this] { ++ups; });
        QObject::connect(listener.get(), &ServiceMsgHandler::logLevelChangedSignal, &receiver,
                         [this](int level) { levels.push_back(level); });
        QObject::connect(listener.get(), &ServiceMsgHandler::proxyConfigurationChangedSignal, &receiver,
                         [this] { ++proxyChanges; });
        // Started only after the connections are made, so that a signal emitted at once, such as
        // serviceIsUpSignal, is not lost.
        listener->startThread();
    }
    // The event names of the registrations, in order, with "check" for each
    // connectivity check.
    std::vector<std::string> exchanges() const {
        std::vector<std::string> out;
        for (const auto& r : agent->requests()) {
            if (r.method == AAPI_GET && r.path == "/status/agent") {
                out.push_back("check");
                continue;
            }
            if (r.path != "/status/serverEvents") continue;
            const DataSet body = DataSet::fromXML(r.body);
            const std::string name = body.get("name").value("");
            if (name == "registerEvent") {
                // The bodies are verified while the sequence is built, so a test that compares
                // exchanges() checks them as well. These are EXPECTs because gtest's ASSERT macros
                // cannot be used in a function that returns a value.
                EXPECT_STREQ(body.get("param").getClass(), "eventRegistrationParam");
                EXPECT_STREQ(body.get("param/consumerId").value(""), "trayIcon");
                out.push_back(body.get("param/eventId").value(""));
            } else {
                EXPECT_EQ(name, "consumeEvent");
                EXPECT_STREQ(body.get("param").getClass(), "eventsSessionParam");
                EXPECT_STREQ(body.get("param/consumerId").value(""), "trayIcon");
                out.push_back("consume");
            }
        }
        return out;
    }
    // The sequence of one undisturbed start: the check, the registrations in the order of
    // eventNames(), then the first poll. With fourteen names that makes 1 + 14 + 1 = 16 entries.
    static std::vector<std::string> fullCycle() {
        std::vector<std::string> cycle = {"check"};
        for (const QString& name : ServiceMsgHandler::eventNames()) cycle.push_back(name.toStdString());
        cycle.push_back("consume");
        return cycle;
    }

    TrayTestFolders folders;
    QObject receiver;
    std::unique_ptr<FakeAgent> agent;
    std::unique_ptr<ServiceMsgHandler> listener;
    std::vector<Notice> notices;
    std::vector<std::pair<QString, int>> progress;
    std::vector<int> levels;
    int ups = 0;
    int proxyChanges = 0;
};

TEST_F(ServiceMsgHandlerTest, RegistersFourteenEventsThenPolls) {
    startAgent();
    startListener();
    // A held consumer means that the registrations are over and the poll is pending, so the
    // request log has settled by the time it is compared.
    ASSERT_TRUE(agent->waitForHeldConsumers(1));
    EXPECT_EQ(exchanges(), fullCycle());
    EXPECT_EQ(ServiceMsgHandler::eventNames().size(), 14);
    // The signal comes through the event loop and may trail the request log, so it is waited for
    // and not just read.
    ASSERT_TRUE(waitUntil([&] { return ups == 1; }));
}

// Eleven events go in and only some give a signal. The expectations below therefore also prove
// which ones were dropped, since an extra signal would show up in the recorded lists.
TEST_F(ServiceMsgHandlerTest, EachEventBecomesItsSignal) {
    startAgent();
    UrlRecorder urls;
    startListener();
    ASSERT_TRUE(agent->waitForHeldConsumers(1));
    agent->pushEvent(serverEvent("editFile", {{"filePath", "/home/u/Cumulo/docs/x.docx"}}));
    agent->pushEvent(serverEvent("fileChangeEvent", {{"filePath", "/home/u/Cumulo"}, {"added", "3"}}));
    // Without a value there is nothing to report; only the second progress event, with 57, reaches
    // the list.
    agent->pushEvent(serverEvent("progress", {{"filePath", "/c/a.bin"}}));
    agent->pushEvent(serverEvent("progress", {{"filePath", "/c/a.bin"}, {"value", "57"}}));
    // Three level events give two signals, 0 and 4: of the two without a usable number, one counts
    // as 0 and the other is dropped.
    agent->pushEvent(serverEvent("logLevelChanged", {{"level", "abc"}}));
    agent->pushEvent(serverEvent("logLevelChanged", {}));
    agent->pushEvent(serverEvent("logLevelChanged", {{"level", "4"}}));
    agent->pushEvent("<obj><att id=\"params\"><obj/></att></obj>");
    agent->pushEvent(serverEvent("somethingElse", {{"filePath", "/c/b"}}));
    agent->pushEvent(serverEvent("proxyConfigurationChanged", {}));
    // Pushed last because it gives the third notice: signals arrive in the order they were
    // emitted, so once it is in, the results of the events before it are in too.
    agent->pushEvent(serverEvent("uploadWillRetry", {{"filePath", "/c/z.txt"}}));
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 3 && proxyChanges == 1; }));

    EXPECT_EQ(notices[0].key, "/home/u/Cumulo/docs/x.docx");
    EXPECT_EQ(notices[0].id, NotificationDispatcher::notifyEditingFile);
    EXPECT_EQ(notices[0].text, "x.docx");
    // A file change is keyed by the event's name, while the other two notices are keyed by the
    // full path and show only the file name.
    EXPECT_EQ(notices[1].key, "fileChangeEvent");
    EXPECT_EQ(notices[1].id, NotificationDispatcher::notifyFileChange);
    EXPECT_EQ(notices[1].text, "/home/u/Cumulo|");
    // Only "added" was sent; the counters the event leaves out read as 0.
    EXPECT_EQ(notices[1].counters, (std::vector<int>{3, 0, 0, 0, 0}));
    EXPECT_EQ(notices[2].key, "/c/z.txt");
    EXPECT_EQ(notices[2].id, NotificationDispatcher::notifySavingFileRetry);
    EXPECT_EQ(notices[2].text, "z.txt");
    EXPECT_EQ(progress, (std::vector<std::pair<QString, int>>{{"/c/a.bin", 57}}));
    EXPECT_EQ(levels, (std::vector<int>{0, 4}));
    // Of the events pushed, only editFile opens something: the file itself, as a local URL.
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl::fromLocalFile("/home/u/Cumulo/docs/x.docx")});
    // Every event, the ignored ones too, was followed by the next poll.
    EXPECT_TRUE(agent->waitForHeldConsumers(1));
}

// Registrations live in the agent, so a new one knows none of them. The listener has to notice the
// lost poll, go back to checking, and run the whole cycle again without being restarted itself.
TEST_F(ServiceMsgHandlerTest, ARestartedAgentGetsEveryRegistrationAgain) {
    startAgent();
    startListener();
    ASSERT_TRUE(agent->waitForHeldConsumers(1));
    agent.reset();
    startAgent();
    ASSERT_TRUE(agent->waitForHeldConsumers(1, 30000));
    EXPECT_EQ(exchanges().back(), "consume");
    std::vector<std::string> seen = exchanges();
    // The new agent may have seen failed checks before it was up: only the last cycle counts.
    seen.erase(seen.begin(), seen.end() - static_cast<long>(fullCycle().size()));
    // With a 16-entry cycle, a log of 18 entries loses its first two, the checks made too early.
    EXPECT_EQ(seen, fullCycle());
    ASSERT_TRUE(waitUntil([&] { return ups == 2; }));
}

// The scripted replies apply to registerEvent in turn: uploadStart and uploadEnd are accepted and
// uploadFailed gets the 500. The listener then registers nothing further and returns to the check,
// not to the refused name. The last 200 has to serve the whole second round, giving 4 + 16 = 20
// exchanges.
TEST_F(ServiceMsgHandlerTest, ARefusedRegistrationStartsTheCycleAgain) {
    startAgent();
    agent->script(AAPI_POST, "/status/serverEvents",
                  {{200, "<obj/>"}, {200, "<obj/>"}, {500, ""}, {200, "<obj/>"}}, "registerEvent");
    startListener();
    ASSERT_TRUE(agent->waitForHeldConsumers(1, 30000));
    std::vector<std::string> expected = {"check", "uploadStart", "uploadEnd", "uploadFailed"};
    const std::vector<std::string> cycle = fullCycle();
    expected.insert(expected.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(exchanges(), expected);
}

TEST_F(ServiceMsgHandlerTest, WithoutTheAgentItChecksOnceASecond) {
    startAgent();
    // Takes the place of the healthy reply from startAgent(), so the agent is reachable but does
    // not count as up.
    agent->script(AAPI_GET, "/status/agent", {{503, ""}});
    startListener();
    ASSERT_TRUE(agent->waitForRequests(4, 30000));
    const auto requests = agent->requests();
    // The retry timer is periodic: a late check shortens the next gap, so each check is measured from the first.
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, "/status/agent");
        const auto sinceFirst = requests[i].recorded - requests[0].recorded;
        // The allowance is 100 ms for each interval: check 3 must come at least 2700 ms after the
        // first. Check 0 is compared with itself and passes trivially.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(sinceFirst).count(), 900 * static_cast<long>(i))
            << i;
    }
    EXPECT_EQ(ups, 0);
}

}  // namespace
