/*
 * Exercises the tray's embedded web pages in process: what their console lines write to the tray
 * log, where their links open, how their cookies are kept apart and when the loading modal closes.
 * Loads finish asynchronously, so the tests that load a page attach a LoadWatch before the load
 * can finish and wait on it before reading the log, the address or the modal. Tests that open a
 * settings dialog give the model a session first.
 */
#include "UNIX_GUI/windows/SettingsDialog.h"
#include "UNIX_GUI/windows/WYXWebPage.h"
#include "UNIX_GUI/windows/WYXWebPageWithLoading.h"
#include "tests/UNIX_GUI/UrlRecorder.h"
#include "tests/UNIX_GUI/WebViewFixture.h"
#include "tests/support/LoopbackPeers.h"

#include <QNetworkCookie>

namespace {

using WebPagesTest = WebViewFixture;

TEST(WebPageConsoleText, NamesTheSourceWithoutTheSessionId) {
    const struct {
        const char* source;
        int line;
        const char* expected;
    } cases[] = {
        {"http://localhost:8080/admingui/page.js", 7, "JavaScript log from http://localhost:8080/admingui/page.js line 7: x"},
        {"http://localhost:8080/admingui/main-agent.html?_zovraSessionId_=S1#", 3,
         "JavaScript log from http://localhost:8080/admingui/main-agent.html# line 3: x"},
        {"http://localhost:8080/admingui/main-agent.html?a=1&_zovraSessionId_=S1", 1,
         "JavaScript log from http://localhost:8080/admingui/main-agent.html line 1: x"},
        {"http://localhost:8080/admingui/list.html?page=2", 12,
         "JavaScript log from http://localhost:8080/admingui/list.html?page=2 line 12: x"},
        {"", 0, "JavaScript log from  line 0: x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WYXWebPage::consoleLogText("x", c.line, c.source).toStdString(), c.expected) << c.source;
}

TEST_F(WebPagesTest, ConsoleLinesOfThePageReachTheTrayLog) {
    giveSession();
    SettingsDialog dialog(nullptr, model.get(), SettingsDialog::DialogTypeSettings);
    LoadWatch load(dialog.webPage());
    ASSERT_TRUE(load.next());
    ASSERT_TRUE(load.lastOk);
    const QString text = log();
    EXPECT_TRUE(text.contains("javaScriptConsoleMessage() [LogPriorityDebug]: JavaScript log from " +
                              agentPage("page.js") + " line 7: x"))
        << text.toStdString();
    // S1 is the session id set by giveSession(), and it must be missing from the whole log, not
    // just from the console line checked above.
    EXPECT_FALSE(text.contains("S1")) << text.toStdString();
}

TEST_F(WebPagesTest, NewWindowLinksGoToTheDesktopOnlyForWebAndMailAddresses) {
    // file and javascript are listed too, so that such an address reaching the desktop would be
    // recorded and fail the exact comparison below.
    UrlRecorder recorder({"http", "https", "mailto", "file", "javascript"});
    giveSession();
    SettingsDialog dialog(nullptr, model.get(), SettingsDialog::DialogTypeSettings);
    LoadWatch load(dialog.webPage());
    dialog.show();
    ASSERT_TRUE(load.next());
    const QUrl start = dialog.webView()->url();

    // A refused link gives no signal to wait for, so the two refused ones are clicked first and
    // the accepted one last: once its address arrives, the list must hold that one alone.
    click(dialog.webView(), "#script");
    click(dialog.webView(), "#file");
    click(dialog.webView(), "#help");
    ASSERT_TRUE(waitUntil([&] { return !recorder.opened.isEmpty(); }));
    EXPECT_EQ(recorder.opened, QList<QUrl>{QUrl("https://help.example.test/settings")});
    EXPECT_EQ(dialog.webView()->url(), start);

    click(dialog.webView(), "#inside");
    ASSERT_TRUE(load.next());
    EXPECT_EQ(dialog.webView()->url(), QUrl(agentPage("other.html")));
    EXPECT_EQ(recorder.opened.size(), 1);
}

TEST_F(WebPagesTest, EachPageKeepsItsOwnCookieJarAndACloseRequestEmptiesIt) {
    QWidget window;
    WYXWebPageWithLoading first(&window, model.get());
    WYXWebPage second(&window);
    ASSERT_NE(first.getCookieJarInstance(), second.getCookieJarInstance());
    const QUrl site("http://localhost/");
    // Both cookies are for the same site, so only separate jars can keep them apart.
    first.getCookieJarInstance()->setCookiesFromUrl({QNetworkCookie("a", "1")}, site);
    second.getCookieJarInstance()->setCookiesFromUrl({QNetworkCookie("b", "2")}, site);

    emit first.windowCloseRequested();
    EXPECT_TRUE(first.getCookieJarInstance()->allCookies().isEmpty());
    EXPECT_EQ(second.getCookieJarInstance()->allCookies().size(), 1);
}

TEST_F(WebPagesTest, TheLoadingModalStaysThroughAnIgnoredFailedLoad) {
    QWidget window;
    window.resize(600, 400);
    window.show();
    auto* page = new WYXWebPageWithLoading(&window, model.get());
    // Declared after its parent window, the view is destroyed first and leaves the window's
    // children; in the other order the window would delete an object on the stack.
    QWebView view(&window);
    view.setPage(page);
    LoadWatch load(page);

    page->showLoadingOnNextLoad();
    RefusingPort refusing;
    // This affects the modal only: loadFinished still reaches the LoadWatch, with false.
    page->ignoreNextLoadFinished();
    view.load(QUrl("http://127.0.0.1:" + QString::number(refusing.port()) + "/admingui/main-agent.html"));
    ASSERT_TRUE(waitUntil([&] { return page->loadingModal().isOpened(); }));
    EXPECT_TRUE(page->loadingModal().isVisible());
    ASSERT_TRUE(load.next());
    EXPECT_FALSE(load.lastOk);
    EXPECT_TRUE(page->loadingModal().isOpened());

    // The error page loads at once: its finish may come before setHtml returns.
    const int seen = load.finished;
    view.setHtml("<html><body>The agent is not reachable.</body></html>");
    ASSERT_TRUE(waitUntil([&] { return load.finished > seen; }));
    // The failed load used up the one ignored finish, so this one closes the modal.
    EXPECT_FALSE(page->loadingModal().isOpened());

    // Without a new announcement the next load shows nothing.
    view.load(QUrl(agentPage("other.html")));
    ASSERT_TRUE(load.next());
    EXPECT_FALSE(page->loadingModal().isOpened());
}

}  // namespace
