// The browser opener against the fake agent: the plain portal address, the
// ticket page for an administrator and for a Kerberos portal, and the
// fall-backs without a ticket.
#include "UNIX_GUI/windows/WebBrowser.h"
#include "common/AAPITypes.h"
#include "common/FSUtils.h"
#include "db/DataSet.h"
#include "tests/UNIX_GUI/StatusWindowFixture.h"
#include "tests/UNIX_GUI/UrlRecorder.h"
#include "tests/support/FakeAgent.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <string>
#include <vector>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Sets a real opener between a fake agent, which answers the ticket requests, and a recorder that
// takes the addresses in place of the desktop. Delayed calls are held, so a test decides when a
// page's life is over.
class WebBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        Paths::setOverride(PathId::ApiSocket, folders.dir() / "api");
        agent = std::make_unique<FakeAgent>(folders.dir() / "api");
        model = std::make_unique<serviceControler>(false, false);
        model->params["serverName"] = "portal.test";
        browser = std::make_unique<WebBrowser>(model.get());
        QObject::connect(browser.get(), &WebBrowser::urlOpened, [this] { ++opened; });
    }
    void TearDown() override {
        // The browser holds a plain pointer to the model, so they end in the reverse order of
        // their making.
        browser.reset();
        model.reset();
        agent.reset();
        Paths::clearOverrides();
    }
    // The agent's requests that carry this command, oldest first. They add up over a test, so a
    // repeated step must compare with the count before it.
    std::vector<FakeAgentRequest> execs(const std::string& command) const {
        std::vector<FakeAgentRequest> out;
        for (const auto& r : agent->requests())
            if (r.method == AAPI_POST && r.body.find("<val>" + command + "</val>") != std::string::npos)
                out.push_back(r);
        return out;
    }
    // Answers this one command only. The ticket goes into the XML as it stands, so the caller
    // escapes it: T&1 is given as T&amp;1.
    void answerTicket(const std::string& command, const std::string& ticket) {
        agent->script(AAPI_POST, "/status/device",
                      {{200, "<obj><att id=\"ticket\"><val>" + ticket + "</val></att></obj>"}}, command);
    }
    static QString read(const QString& path) {
        QFile file(path);
        // A page that cannot be opened reads as empty, so a comparison fails with a message.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The whole page as the opener must write it, line ends included. The value is given as
    // already escaped for HTML, and targeturi is fixed, so it fits only tests that open
    // ?GUI_openFmFolder=/.
    static QString page(const QString& target, const QString& field, const QString& value) {
        return "<!doctype html>\n<!-- saved from url=(0014)about:internet -->\r\n<html> <head> <script>\n"
               "function _onload(){document.getElementById(\"sForm\").submit();}\n"
               "</script> </head> <body onload = \"_onload()\">\n"
               "<form id=\"sForm\" method=\"POST\" action=\"" +
               target + "\">\n<input type=\"hidden\" name=\"targeturi\" value=\"?GUI_openFmFolder=/\"/>\n" +
               "<input type=\"hidden\" name=\"" + field + "\" value=\"" + value + "\"/>\n</form> </body> </html>\n";
    }

    TrayTestFolders folders;
    HeldCalls calls;
    // Plain addresses arrive through https and ticket pages through file, so both ways are caught
    // here.
    UrlRecorder urls{{"https", "file"}};
    std::unique_ptr<FakeAgent> agent;
    std::unique_ptr<serviceControler> model;
    std::unique_ptr<WebBrowser> browser;
    // Counts the opener's own signal, apart from the addresses the recorder caught.
    int opened = 0;
};

TEST_F(WebBrowserTest, WithoutKerberosOrAdministratorThePlainAddressOpensAtOnce) {
    browser->openUrl("?GUI_openFmFolder=/");
    // Checked without running the event loop: with no ticket to ask for, the address must open
    // within the call.
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl("https://portal.test?GUI_openFmFolder=/")});
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(execs("getSSOTicket").empty());
    EXPECT_TRUE(execs("getKerbTicket").empty());
}

// The agent's cloud sync answers whole addresses: on the portal's own
// server they open as its paths do; another server's opens as it stands,
// and no ticket is asked for it.
TEST_F(WebBrowserTest, WholeAddressesOpenOnTheirOwnServerOnly) {
    browser->openUrl("https://portal.test/Portalia?GUI_openFmFolder=%2FDocs");
    browser->openUrl("https://elsewhere.test/Portalia?GUI_openFmFolder=%2FDocs");
    EXPECT_EQ(urls.opened, (QList<QUrl>{QUrl("https://portal.test/Portalia?GUI_openFmFolder=%2FDocs"),
                                        QUrl("https://elsewhere.test/Portalia?GUI_openFmFolder=%2FDocs")}));
    EXPECT_EQ(opened, 2);

    urls.opened.clear();
    // A ticket is ready this time, so a missing request shows that the opener chose not to ask,
    // not that it got no answer.
    answerTicket("getSSOTicket", "T1");
    model->isAdmin = true;
    browser->openUrl("https://elsewhere.test/Portalia?GUI_openFmFolder=%2FDocs");
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl("https://elsewhere.test/Portalia?GUI_openFmFolder=%2FDocs")});
    EXPECT_TRUE(execs("getSSOTicket").empty());
    browser->openUrl("https://portal.test/Portalia?GUI_openFmFolder=/");
    // The other server's address is still first in the list, so the ticket page is the second.
    ASSERT_TRUE(waitUntil([&] { return urls.opened.size() == 2; }));
    // The page hands on only the path and query of the whole address: the host has dropped out of
    // targeturi.
    EXPECT_TRUE(read(urls.opened[1].toLocalFile())
                    .contains("name=\"targeturi\" value=\"/Portalia?GUI_openFmFolder=/\""))
        << read(urls.opened[1].toLocalFile()).toStdString();
}

TEST_F(WebBrowserTest, AnAdministratorArrivesThroughAPrivateTicketPageThatGoes) {
    // The XML answer decodes to T&1, and the page must escape it again, so T&amp;1 is also what
    // the page holds below.
    answerTicket("getSSOTicket", "T&amp;1");
    model->isAdmin = true;
    browser->openUrl("?GUI_openFmFolder=/");
    ASSERT_TRUE(waitUntil([&] { return !urls.opened.isEmpty(); }));
    ASSERT_EQ(execs("getSSOTicket").size(), 1u);
    EXPECT_EQ(execs("getSSOTicket")[0].path, "/status/device");
    ASSERT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(opened, 1);
    const QUrl url = urls.opened[0];
    ASSERT_TRUE(url.isLocalFile()) << url.toString().toStdString();
    const QString path = url.toLocalFile();
    EXPECT_EQ(QFileInfo(path).absolutePath(), QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
    EXPECT_TRUE(path.endsWith(".htm"));
    struct stat st {};
    ASSERT_EQ(stat(path.toLocal8Bit().constData(), &st), 0);
    // The page carries a ticket, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(path), page("https://portal.test/Portalia/sso", "zovra_ticket", "T&amp;1"));

    // The removal is the one call held, with the page's life as its delay; running it here spares
    // the test the wait.
    ASSERT_EQ(calls.held.size(), 1u);
    EXPECT_EQ(calls.held[0].first, WebBrowser::kTicketPageLifeMs);
    calls.runAll();
    EXPECT_FALSE(QFile::exists(path));
}

// The process that holds path as one of its arguments, or 0.
pid_t removerOf(const QString& path) {
    // Folders of /proc that are no process have no cmdline to open and are passed over, as is a
    // process that ended meanwhile.
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        // Arguments are parted by zero bytes and compared whole, so a process that has the path
        // inside a longer argument does not match.
        if (cmdline.readAll().split('\0').contains(path.toUtf8())) return pid.toInt();
    }
    return 0;
}

std::string linkTarget(const std::string& link) {
    std::string target;
    // A link that cannot be read gives an empty text, which never equals the expected /dev/null.
    return FSUtils::readlink(link, target) ? target : std::string();
}

TEST_F(WebBrowserTest, APageOutlivesItsOpenerForTheBrowserToReadIt) {
    // Decoded, this ticket is x"><script>, which would break out of the value attribute if the
    // page did not escape it again.
    answerTicket("getSSOTicket", "x&quot;&gt;&lt;script&gt;");
    model->isAdmin = true;
    browser->openUrl("?GUI_openFmFolder=/");
    ASSERT_TRUE(waitUntil([&] { return !urls.opened.isEmpty(); }));
    const QString path = urls.opened[0].toLocalFile();
    // The held removal has not run, so the opener ends with its page still on disk and must pass
    // the removal on.
    browser.reset();
    // A one-shot command ends once the browser was asked to open the page,
    // before the browser has read it; a process of its own removes it later.
    EXPECT_TRUE(read(path).contains("value=\"x&quot;&gt;&lt;script&gt;\"")) << read(path).toStdString();
    pid_t remover = 0;
    EXPECT_TRUE(waitUntil([&] { return (remover = removerOf(path)) > 0; }));
    // Its wait must not hold the opener's streams: a reader of the command's
    // output would see no end until the page is removed.
    for (int stream = 0; stream < 3 && remover > 0; ++stream)
        EXPECT_EQ(linkTarget("/proc/" + std::to_string(remover) + "/fd/" + std::to_string(stream)), "/dev/null")
            << "standard stream " << stream;
    // The guard matters: kill with pid 0 would signal the test's own process group. The page is
    // then removed by hand, since its remover is gone.
    if (remover > 0) ::kill(remover, SIGKILL);
    QFile::remove(path);
}

// The opener's end hands each page to a remover of its own; the short-lived
// shell that starts it is reaped at once.
TEST_F(WebBrowserTest, ALaterRemovalTakesThePageAfterItsDelayAndLeavesNoZombie) {
    const QString path = QString::fromStdString(folders.dir() / "page.htm");
    // The unnamed file object closes at the end of the statement and leaves an empty file behind.
    ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly));
    ASSERT_TRUE(WebBrowser::removeLater(path, 1));
    int status = 0;
    // A positive answer would be a child that has ended unreaped; 0 means children still run, -1
    // that there are none.
    EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0) << "the starting shell is left unreaped";
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(path); }));
}

// A page's name is data to the remover's shell, whatever a shell would
// read in it.
TEST_F(WebBrowserTest, ALaterRemovalTakesAnyNameAndRunsNothingOfIt) {
    // Spaces, both kinds of quotes, command substitutions, a semicolon, a positional parameter and
    // a backslash: each would change the command if the name were pasted into the shell's text.
    const char* names[] = {
        "a page with spaces.htm",   "it's \"quoted\".htm", "$(touch injected).htm",
        "`touch injected`; touch injected.htm", "-n $2 \\ $(id).htm",
    };
    for (const char* name : names) {
        const QString path = QString::fromStdString(folders.dir() / name);
        ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly)) << name;
        ASSERT_TRUE(WebBrowser::removeLater(path, 0)) << name;
        EXPECT_TRUE(waitUntil([&] { return !QFile::exists(path); })) << name;
    }
    // The removers ran in this folder: a command read from a name would leave its mark here.
    EXPECT_FALSE(QFile::exists("injected"));
    QFile::remove("injected");
    // Lists plain files only, so the test's XDG folders do not count; a page left under another
    // name would.
    EXPECT_EQ(QDir(QString::fromStdString(folders.dir().path())).entryList(QDir::Files), QStringList{});
}

// The server setting splits at @: A@B@C gives server A and realm B, and the third part is dropped.
// With nothing after the @, as in A@, the request keeps the text whole and the realm empty, while
// the page still goes to host A.
TEST_F(WebBrowserTest, AKerberosPortalSplitsItsServerAndRealm) {
    struct Case {
        QString sso;
        std::string server;
        std::string realm;
        QString target;
    } cases[] = {
        {"A@B", "A", "B", "https://A/Portalia/sso"},
        {"A", "A", "", "https://A/Portalia/sso"},
        {"A@", "A@", "", "https://A/Portalia/sso"},
        {"A@B@C", "A", "B", "https://A/Portalia/sso"},
    };
    answerTicket("getKerbTicket", "K1");
    model->serverConnection.m_mode = 2;
    // An administrator as well, to show that Kerberos comes first: no getSSOTicket request may
    // appear by the end.
    model->isAdmin = true;
    size_t asked = 0;
    for (const Case& c : cases) {
        urls.opened.clear();
        model->serverConnection.m_server = c.sso;
        browser->openUrl("?GUI_openFmFolder=/");
        ASSERT_TRUE(waitUntil([&] { return !urls.opened.isEmpty(); })) << c.sso.toStdString();
        const auto requests = execs("getKerbTicket");
        // Requests of earlier cases stay in the list, so each case adds exactly one and its own is
        // the last.
        ASSERT_EQ(requests.size(), ++asked);
        const DataSet body = DataSet::fromXML(requests.back().body);
        EXPECT_EQ(std::string(body.get("param/serverName").value("")), c.server) << c.sso.toStdString();
        EXPECT_EQ(std::string(body.get("param/realm").value("")), c.realm) << c.sso.toStdString();
        EXPECT_EQ(read(urls.opened[0].toLocalFile()), page(c.target, "kerberosTicket", "K1")) << c.sso.toStdString();
    }
    EXPECT_TRUE(execs("getSSOTicket").empty());
}

TEST_F(WebBrowserTest, WithoutATicketThePlainAddressOpens) {
    // An empty ticket, an answer without the ticket attribute and a failed request must all end
    // the same way.
    const std::vector<FakeAgentAnswer> answers[] = {
        {{200, "<obj><att id=\"ticket\"><val></val></att></obj>"}},
        {{200, "<obj><att id=\"other\"><val>x</val></att></obj>"}},
        {{500, ""}},
    };
    model->isAdmin = true;
    for (const auto& answer : answers) {
        agent->script(AAPI_POST, "/status/device", answer, "getSSOTicket");
        urls.opened.clear();
        opened = 0;
        browser->openUrl("?GUI_openFmFolder=/");
        // The answer comes through the event loop, so the fall-back opens only after a wait,
        // unlike the plain case without a ticket request.
        ASSERT_TRUE(waitUntil([&] { return opened == 1; }));
        EXPECT_EQ(urls.opened, QList<QUrl>{QUrl("https://portal.test?GUI_openFmFolder=/")});
    }
    // No page was written, so no removal may be waiting either.
    EXPECT_TRUE(calls.held.empty());
}

}  // namespace
