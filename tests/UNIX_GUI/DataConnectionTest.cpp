/*
 * Checks how DataConnection opens and loses the GUI session, polls for status and carries generic
 * requests over its AAPI and HTTP channels. A first poll stores a session, then its token is
 * fetched through the web port, and only then is the session announced; HTTP changes depend on
 * that token, so most HTTP tests begin with openSession(). Each test compares two views of the
 * same exchange: the signals collected by the fixture and the requests recorded by the fake agent.
 */
#include "UNIX_GUI/tray/GuiLogger.h"
#include "tests/UNIX_GUI/DataConnectionFixture.h"

#include <QFile>

namespace {

using DataConnectionTest = DataConnectionFixture;

TEST_F(DataConnectionTest, FirstPollAsksForASessionAndSignalsOnlyAfterTheToken) {
    connection->updateWyxInfoRequest();
    // No wait is needed here: the poll's answer is signalled before updateWyxInfoRequest()
    // returns. The token arrives later, which is why sessions is still empty below and has to be
    // waited for.
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_TRUE(polls[0].success);
    EXPECT_EQ(polls[0].rc, 0);
    EXPECT_TRUE(sessions.empty()) << "the session is announced only once the token is in";

    const auto asked = requestsTo(kDevicePath);
    ASSERT_EQ(asked.size(), 1u);
    // The value is empty because SetUp cleared the session, so there is none to offer for reuse.
    EXPECT_NE(asked[0].body.find("<att id=\"existingSession\"><val></val></att>"), std::string::npos)
        << asked[0].body;
    ASSERT_TRUE(waitUntil([this] { return !sessions.empty(); }));
    EXPECT_TRUE(sessions[0].first);
    EXPECT_EQ(sessions[0].second.toStdString(), DataConnection::guiSession().toStdString());
    EXPECT_FALSE(DataConnection::guiToken().isEmpty());

    const auto token = requestsTo(kTokenPath);
    // One fetch per session, made through the web side and already inside the session that the
    // poll opened.
    ASSERT_EQ(token.size(), 1u);
    EXPECT_TRUE(token[0].web);
    EXPECT_TRUE(token[0].inSession);
}

TEST_F(DataConnectionTest, LaterPollsAskNothingUntilAnAapiChannelCloses) {
    const QString first = openSession();
    connection->updateWyxInfoRequest();
    connection->updateWyxInfoRequest();
    // Three polls so far but a single device request: while a session is known, a poll does not
    // ask for another.
    EXPECT_EQ(requestsTo(kDevicePath).size(), 1u);

    // Any channel of the program closing ends the session it knew.
    { BackupConn other(&DataConnection::DataConnection_callback_closeSessioncallback); }
    EXPECT_TRUE(DataConnection::guiSession().isEmpty());
    EXPECT_TRUE(DataConnection::guiToken().isEmpty());
    // Makes the agent forget its sessions too, so that the next poll is given a new id and the
    // final comparison means something.
    agent->expireSessions();
    // Without this, openSession() would find the first session's entry and return its id without
    // waiting.
    sessions.clear();
    const QString second = openSession();
    const auto asked = requestsTo(kDevicePath);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[1].body.find("<att id=\"existingSession\"><val></val></att>"), std::string::npos);
    EXPECT_NE(second, first);
}

TEST_F(DataConnectionTest, StoppedAgentFailsEachPollAndTheSession) {
    openSession();
    agent.reset();
    // Drops what the successful opening left behind, so the counts below cover just the two
    // failing polls.
    sessions.clear();
    polls.clear();
    connection->updateWyxInfoRequest();
    connection->updateWyxInfoRequest();
    ASSERT_EQ(polls.size(), 2u);
    for (const auto& poll : polls) {
        EXPECT_FALSE(poll.success);
        EXPECT_EQ(poll.rc, -1);
        EXPECT_TRUE(poll.answer.isEmpty());
    }
    // Each failed poll also reports a failed session with an empty id, again before the call
    // returns, so two polls give two entries.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_FALSE(sessions[0].first);
    EXPECT_TRUE(sessions[0].second.isEmpty());
}

TEST_F(DataConnectionTest, StartPollsAtOnceAndThenEverySecond) {
    connection->start();
    // The first poll runs inside start() itself, not after the first timer interval.
    EXPECT_EQ(polls.size(), 1u);
    // Reaching three polls shows that the timer repeats. The limit of 30000 ms is far above the
    // time needed, so a slow machine does not fail the test.
    EXPECT_TRUE(waitUntil([this] { return polls.size() >= 3; }, 30000));
}

TEST_F(DataConnectionTest, GenericRequestsOverAapi) {
    // No session is opened in this test: requests over the AAPI channel are answered without one.
    agent->script(AAPI_GET, "/status/agent", {{200, "<obj><att id=\"hostname\"><val>HOST</val></att></obj>"}});
    send(RequestContainer::AapiConnection, RequestContainer::GetOperation, "/status/agent");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first.m_result, 0);
    EXPECT_EQ(std::string(answers[0].first.m_data.get("hostname").value()), "HOST");
    EXPECT_EQ(answers[0].second.m_path, "/status/agent");

    // Unscripted: a 404; then a body that is not data-set XML.
    send(RequestContainer::AapiConnection, RequestContainer::PutOperation, "/config/none", "<val>x</val>");
    agent->script(AAPI_GET, "/status/bad", {{200, "<obj><att id=\"a\">"}});
    send(RequestContainer::AapiConnection, RequestContainer::GetOperation, "/status/bad");
    ASSERT_EQ(answers.size(), 3u);
    // Over AAPI a refused request and an unreadable answer look the same to the caller: both give
    // -1 and the null data set, and the 404 itself is not passed on. The HTTP channel does pass it
    // on.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(answers[i].first.m_result, -1) << i;
        EXPECT_TRUE(answers[i].first.m_data == DataSet::NullDataSet) << i;
    }
    // The failed put still reached the agent, with its body unchanged by the trip through DataSet.
    const auto put = requestsTo("/config/none");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].method, AAPI_PUT);
    EXPECT_EQ(put[0].body, "<val>x</val>");
}

TEST_F(DataConnectionTest, GenericRequestsOverHttpCarryTheTokenOnEveryChange) {
    // Waits for the token as well as the session; the put and post below need both to be accepted
    // as part of the session.
    openSession();
    agent->script(AAPI_GET, "/config/gui/language", {{200, "<val>en</val>"}});
    agent->script(AAPI_PUT, "/config/gui/language", {{200, "<val>ok</val>"}});
    agent->script(AAPI_POST, "/status/agent", {{200, ""}});
    send(RequestContainer::HttpConnection, RequestContainer::GetOperation, "/config/gui/language");
    send(RequestContainer::HttpConnection, RequestContainer::PutOperation, "/config/gui/language", "<val>de</val>");
    send(RequestContainer::HttpConnection, RequestContainer::PostOperation, "/status/agent",
         "<obj class=\"Command\"><att id=\"name\"><val>x</val></att></obj>");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].first.m_result, 0);
    EXPECT_EQ(std::string(answers[0].first.m_data.value()), "en");
    EXPECT_EQ(answers[1].first.m_result, 0);
    EXPECT_EQ(answers[2].first.m_result, 0);
    // An empty body with status 200 counts as success and gives the null data set, whereas a body
    // with broken XML gives -1.
    EXPECT_TRUE(answers[2].first.m_data == DataSet::NullDataSet);

    const auto language = requestsTo("/config/gui/language");
    ASSERT_EQ(language.size(), 2u);
    EXPECT_TRUE(language[0].inSession);
    EXPECT_EQ(language[1].body, "<val>de</val>");
    // Index 0 is the get and index 1 the put, since send() waits for each answer before the next
    // request goes out.
    EXPECT_FALSE(language[0].headers.count("X-ZOVRA-TOKEN")) << "a get has no token to show";
    EXPECT_TRUE(language[1].headers.count("X-ZOVRA-TOKEN"));
    EXPECT_TRUE(language[1].inSession) << "the put presented the token";
    const auto post = requestsTo("/status/agent");
    ASSERT_EQ(post.size(), 1u);
    EXPECT_TRUE(post[0].inSession) << "the post presented the token";
}

TEST_F(DataConnectionTest, PostBeforeTheTokenRunsOutsideTheSession) {
    agent->script(AAPI_POST, "/status/agent", {{200, ""}});
    // The first poll stores the session and asks for its token; the post goes
    // before the token is in, with an empty token header, so the web server
    // drops the session.
    connection->updateWyxInfoRequest();
    // openSession() is not used here because it would wait for the token; the test needs the
    // moment when the session is known and the token is not.
    ASSERT_FALSE(DataConnection::guiSession().isEmpty());
    send(RequestContainer::HttpConnection, RequestContainer::PostOperation, "/status/agent",
         "<obj class=\"Command\"><att id=\"name\"><val>x</val></att></obj>");
    ASSERT_EQ(answers.size(), 1u);
    // The caller sees a plain success; only the agent's record shows that the request ran outside
    // the session.
    EXPECT_EQ(answers[0].first.m_result, 0);
    const auto post = requestsTo("/status/agent");
    ASSERT_EQ(post.size(), 1u);
    EXPECT_FALSE(post[0].inSession);
}

TEST_F(DataConnectionTest, FailedDeletedAndUnreadableHttpRequestsAreAnsweredAtOnce) {
    openSession();
    agent->script(AAPI_GET, "/status/bad", {{200, "<obj><att id=\"a\">"}});
    send(RequestContainer::HttpConnection, RequestContainer::GetOperation, "/status/missing");
    send(RequestContainer::HttpConnection, RequestContainer::DeleteOperation, "/config/gui/language");
    send(RequestContainer::HttpConnection, RequestContainer::GetOperation, "/status/bad");
    ASSERT_EQ(answers.size(), 3u);
    // Over HTTP the status is handed on as the result, so an unscripted path gives 404. The value
    // -1 stands for failures without such a status: an operation that is not sent, or an answer
    // that can't be parsed.
    EXPECT_EQ(answers[0].first.m_result, 404);
    EXPECT_EQ(answers[1].first.m_result, -1);
    EXPECT_EQ(answers[2].first.m_result, -1);
    for (const auto& answer : answers) EXPECT_TRUE(answer.first.m_data == DataSet::NullDataSet);
    // The delete was refused inside the connection, so nothing reached the agent.
    EXPECT_TRUE(requestsTo("/config/gui/language").empty());
}

TEST_F(DataConnectionTest, FailureLogNamesTheUrlWithoutTheSession) {
    GuiLogger::GetInstance().m_logLevel = 1;
    // Logging is switched on before the session opens, so the log also covers the opening, where
    // the id could first appear.
    GuiLogger::GetInstance().setWriteToFile();
    const QString id = openSession();
    send(RequestContainer::HttpConnection, RequestContainer::GetOperation, "/status/missing");
    // Closed before reading so that everything written is in the file.
    GuiLogger::GetInstance().closeLogFile();
    QFile log(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains("http response failure. url:http://localhost:" + QString::number(agent->webPort()) +
                              "/admingui/api/status/missing reason:"))
        << text.toStdString();
    // An empty id would fail here too, since each string contains the empty one; a session that
    // never opened can't make this check pass.
    EXPECT_FALSE(text.contains(id)) << text.toStdString();
}

}  // namespace
