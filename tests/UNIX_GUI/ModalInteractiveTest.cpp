/*
 * Runs one modal dialog, which holds native Qt pages and a web view in a stacked widget, through
 * Google Test cases and checks what it shows, what it sends and when it closes. The base fixture
 * stops the model's link, gives it a session and records signals in lists that the tests compare.
 * Derived fixtures swap the other end: pages from the source tree on a fresh fake agent, a TLS
 * server with a self-signed certificate, or a scripted test portal. A test sets the model's state,
 * opens a page, waits for the asynchronous load, calls the page's bridge object qt_this through
 * js(), and runs settle() before it checks effects the dialog has queued.
 */
#include "UNIX_GUI/windows/WYXWebPageWithLoading.h"
#include "UNIX_GUI/wizard/WYXModalInteractive.h"
#include "common/Password.h"
#include "tests/UNIX_GUI/OverlappingTexts.h"
#include "tests/UNIX_GUI/WebViewFixture.h"
#include "tests/support/ModalDriver.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestPortal.h"
#include "tests/support/TestProxies.h"

#include <openssl/ssl.h>

#include <QDir>
#include <filesystem>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QNetworkCookie>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QWebFrame>

#include <memory>
#include <ostream>

// Readable failures for the Qt values compared below.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
// These overloads stand outside the anonymous namespace because Google Test finds PrintTo by
// argument-dependent lookup, and the Qt types live in the global namespace. A size mismatch then
// prints as 590 x 600 instead of raw bytes.
inline void PrintTo(const QSize& size, std::ostream* out) { *out << size.width() << " x " << size.height(); }
inline void PrintTo(const QPoint& point, std::ostream* out) { *out << point.x() << ", " << point.y(); }

namespace {

// Gives each test a new dialog over a real parent widget and keeps a log of what the dialog asks
// for. Tests therefore check the requests themselves and feed answers in by calling the dialog's
// response methods directly, so no result depends on a live service link.
class ModalInteractiveTest : public WebViewFixture {
protected:
    // The order matters: the base fixture first, as the next lines already use model; then the
    // link is stopped and its leftovers are delivered; then the session is given and the dialog
    // built; the recorders come last, so nothing from the start-up lands in the lists.
    void SetUp() override {
        WebViewFixture::SetUp();
        // The model answers nothing: with its link stopped, its state and
        // session stay as the test sets them, and its requests are recorded.
        model->connectionThread.quit();
        // quit() merely asks the thread's event loop to end. Waiting for the thread to finish
        // makes sure that it posts nothing more after the sendPostedEvents() below has delivered
        // what was left.
        model->connectionThread.wait();
        // Answers it had already sent.
        QCoreApplication::sendPostedEvents();
        // The parent is larger than the biggest page sizes expected below, 830 x 650 and 795 x
        // 610, so pages can take their own sizes. The test for a smaller window shrinks the parent
        // itself.
        parent.resize(900, 700);
        giveSession();
        modal = std::make_unique<WYXModalInteractive>(&parent, model.get());
        // Connections without a receiver object run the lambda directly when the signal is
        // emitted. The lists are therefore already filled when a click() or a method call returns,
        // and tests can read them without turning the event loop.
        QObject::connect(model.get(), &serviceControler::dataRequestSignal,
                         [this](RequestContainer request) { requests << request; });
        QObject::connect(model.get(), &serviceControler::attachFolderRequestSignal,
                         [this](QString passphrase) { attachRequests << passphrase; });
        QObject::connect(model.get(), &serviceControler::checkAttachFolderStatusRequestSignal,
                         [this](QString url) { statusChecks << url; });
        QObject::connect(model.get(), &serviceControler::setSetupWizardStatusRequestSignal,
                         [this](QString status) { wizardWords << status; });
        // The folder type is stored as an int so that a test can compare the entry with a plain
        // pair such as (1, "secret12").
        QObject::connect(modal.get(), &WYXModalInteractive::createFolderInfoChangedSignal,
                         [this](E_FolderType type, QString passphrase) { saved << qMakePair(int(type), passphrase); });
    }
    // The dialog works on the raw pointer model.get(), so it has to be destroyed before the base
    // fixture's teardown runs.
    void TearDown() override {
        modal.reset();
        WebViewFixture::TearDown();
    }

    // The model's own failing polls clear its session: give it before each page.
    void show(WYXModalInteractive::Page page, const QString& text = QString()) {
        giveSession();
        // setPage() chooses the page and its size but does not open the window. Tests that check
        // isOpened() or isVisible() call modal->show() as well.
        modal->setPage(page, text);
    }
    // The reference is const, but the form's members are pointers, so tests can still click
    // buttons and set texts through it.
    const Ui_WYXModalInteractive& form() const { return modal->form(); }
    QWebView* view() const { return form().webView; }
    // requestedUrl() holds the address that was asked for even when the load fails or is still
    // running, while url() follows what the view really shows. Tests use this where no server
    // answers, as for portal.test.
    std::string requested() const { return view()->page()->mainFrame()->requestedUrl().toString().toStdString(); }
    // The address includes the session id S1 and the part's name after the '#'. Comparing against
    // it checks three things at once: the host and port, the session the dialog used, and the part
    // it asked for.
    QString trayPage(const QString& fragment) const {
        return agentPage("main-tray.html?_zovraSessionId_=S1#" + fragment);
    }
    // Waits until the view shows a page at that address.
    bool showing(const QString& url) {
        // Compares the whole address as text and polls for up to 30 seconds. On a timeout the
        // failure reports where the view ended up, and the false result lets the caller's
        // ASSERT_TRUE stop the test, since the script calls that follow would run in the wrong
        // page.
        if (waitUntil([&] { return view()->url().toString() == url; }, 30000)) return true;
        ADD_FAILURE() << "showing " << view()->url().toString().toStdString() << ", requested " << requested()
                      << ", page " << modal->page();
        return false;
    }
    // Runs what the modal queued for after the page's call.
    static void settle() { QCoreApplication::sendPostedEvents(); }
    // Sends the key straight to the widget, so the test does not depend on which window has the
    // focus. A line edit passes Return on to its parents, and QDialog then clicks its default
    // button, which is the path the Return test checks.
    static void pressReturn(QWidget* target) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    }
    // Returns an empty string when nothing has been recorded, so find() on it gives npos and
    // last() is not called on an empty list. Otherwise it gives the newest request's data as XML,
    // for substring checks.
    std::string lastRequestBody() const {
        return requests.isEmpty() ? std::string() : DataSet::toXML(requests.last().m_data);
    }

    // Declared before modal: members are destroyed in reverse order, so this widget outlives the
    // dialog that was built on it.
    QWidget parent;
    std::unique_ptr<WYXModalInteractive> modal;
    // The recorders append to these lists and the fixture does not empty them. A test that has to
    // tell new entries from old ones takes the size first, or clears the list itself.
    QList<RequestContainer> requests;
    QStringList attachRequests;
    QStringList statusChecks;
    QStringList wizardWords;
    // One entry for each saved encryption choice: the folder type as a number, then the
    // passphrase.
    QList<QPair<int, QString>> saved;
};

// Fixes the starting state that the other tests build on: the empty page on top, automatic
// encryption chosen, and the fields for an own passphrase disabled until that choice is made.
TEST_F(ModalInteractiveTest, TheFormStartsOnItsEmptyPageWithTheAutomaticKey) {
    EXPECT_EQ(modal->objectName(), "WYXModalInteractive");
    EXPECT_EQ(modal->windowTitle(), "Configure");
    EXPECT_TRUE(modal->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(form().stackedWidget->currentIndex(), 0);
    const char* pages[] = {"page", "pageReplacementConfirm", "pageInirializationRequired",
                           "pageInitializationRequiredExists", "pageWebKit"};
    // The order of the stacked pages is checked by name because the check above relies on an
    // index: 0 must be the empty page.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(form().stackedWidget->widget(i)->objectName(), pages[i]);
    EXPECT_TRUE(form().radioButtonUseAutoEnc->isChecked());
    EXPECT_FALSE(form().radioButtonUseOwnSecret->isChecked());
    // The casts give the list's elements one common type. Line edits and labels are different
    // pointer types, and a braced list in a range loop cannot be deduced from a mixture.
    for (QWidget* w : {static_cast<QWidget*>(form().lineEditInitPassphrase),
                       static_cast<QWidget*>(form().lineEditInitRetypePassphrase),
                       static_cast<QWidget*>(form().labelInitPassphrase),
                       static_cast<QWidget*>(form().labelInitRetypePassphrase)})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(form().labelUseOwnPassphrase->isEnabled());
    // This is the attach button of the passphrase page, although other pages have buttons too. The
    // Return test depends on it being the default one.
    EXPECT_TRUE(form().pushButtonInitRequired->isDefault());
    EXPECT_EQ(form().lineEditPassphrase->echoMode(), QLineEdit::Password);
    EXPECT_EQ(view()->page()->mainFrame()->toPlainText(), "");
    EXPECT_FALSE(view()->settings()->testAttribute(QWebSettings::PluginsEnabled));
    EXPECT_EQ(modal->page(), WYXModalInteractive::NoPage);
    // The class property is a dynamic property that style sheet rules can select on, so a lost
    // value would change the look without any compile error.
    EXPECT_EQ(form().labelReplaceAreYouSure->property("class").toString(), "header");
    EXPECT_EQ(form().pushButtonInitRequired->property("class").toString(), "button");

    // click() behaves like a user's click: it unchecks the other radio button and runs the
    // connected slots, which enable the passphrase fields.
    form().radioButtonUseOwnSecret->click();
    EXPECT_FALSE(form().radioButtonUseAutoEnc->isChecked());
    EXPECT_TRUE(form().lineEditInitPassphrase->isEnabled());
}

// Builds the form in a plain QDialog, without the modal's own constructor, so the values come from
// setupUi() alone. A failure here but not in the previous test points at the form, not at the
// dialog class.
TEST_F(ModalInteractiveTest, TheBareFormShowsABlankPageAtItsFirstSize) {
    QDialog window;
    Ui_WYXModalInteractive bare;
    bare.setupUi(&window);
    EXPECT_EQ(bare.webView->url().toString(), "about:blank");
    EXPECT_EQ(window.size(), QSize(530, 225));
    EXPECT_EQ(bare.webView->geometry(), QRect(0, 0, 440, 225));
    EXPECT_EQ(bare.pushButtonModalInteractiveClose->geometry(), QRect(500, 5, 21, 21));
    // The radio button has no text of its own; the words stand in the separate label
    // labelUseOwnPassphrase, whose place is checked next.
    EXPECT_EQ(bare.radioButtonUseOwnSecret->text(), "");
    // mapTo() adds up the offsets of the containers in between, so the check holds the label's
    // place on the page and not merely its place inside its direct parent.
    EXPECT_EQ(bare.labelUseOwnPassphrase->mapTo(bare.pageInirializationRequired, QPoint(0, 0)), QPoint(34, 96));
    // Sibling widgets are stacked in child order, the last one on top. The radio button must come
    // last so that no sibling covers it and takes its clicks.
    EXPECT_EQ(bare.pageInirializationRequired->children().last(), bare.radioButtonUseOwnSecret);
}

// The dialog has one default button for several pages. Return must attach on the passphrase page,
// but on the initialization page it must not reach that hidden button.
TEST_F(ModalInteractiveTest, ReturnReachesTheDefaultButtonOnlyOnThePassphrasePage) {
    show(WYXModalInteractive::PassphraseRequiredPage);
    modal->show();
    form().lineEditPassphrase->setText("secret");
    pressReturn(form().lineEditPassphrase);
    EXPECT_EQ(attachRequests, QStringList({"secret"}));

    show(WYXModalInteractive::InitializationRequiredPage);
    modal->show();
    form().radioButtonUseOwnSecret->click();
    form().lineEditInitPassphrase->setText("one");
    // Here Return leads to the comparison of the two fields: "one" against an empty retype field
    // gives the mismatch text, and the number of attach requests stays at 1.
    pressReturn(form().lineEditInitRetypePassphrase);
    EXPECT_EQ(form().labelInitStatus->text(), "Passphrase mismatch");
    EXPECT_EQ(attachRequests.size(), 1);
}

// Both status lines are filled first, so their being empty afterwards shows the effect of
// retranslate(). The remaining checks make sure that a change of language loses neither the
// current page nor the user's choice and its enabled fields.
TEST_F(ModalInteractiveTest, RetranslatingEmptiesTheStatusLinesOnly) {
    show(WYXModalInteractive::InitializationRequiredPage);
    form().radioButtonUseOwnSecret->click();
    form().labelInitStatus->setText("Passphrase mismatch");
    form().labelInitRequiredStatus->setText("Wrong passphrase");
    modal->retranslate();
    EXPECT_EQ(form().labelInitStatus->text(), "");
    EXPECT_EQ(form().labelInitRequiredStatus->text(), "");
    EXPECT_EQ(form().labelUseOwnPassphrase->text(), "Use my own secret passphrase");
    EXPECT_EQ(form().stackedWidget->currentWidget(), form().pageInirializationRequired);
    EXPECT_TRUE(form().radioButtonUseOwnSecret->isChecked());
    EXPECT_TRUE(form().lineEditInitPassphrase->isEnabled());
}

// Goes through the local pages in one open dialog, so each round also checks that the size and the
// view of the page before are replaced. The size is checked right after setPage(), before the load
// has finished, because it does not depend on the loaded content.
TEST_F(ModalInteractiveTest, EachLocalPageLoadsAtItsSizeWithoutTheCloseButton) {
    const struct {
        WYXModalInteractive::Page page;
        const char* fragment;
        QSize size;
    } cases[] = {
        {WYXModalInteractive::SchedulePage, "schedule", {590, 600}},
        {WYXModalInteractive::BackupFilesPage, "backupFiles", {550, 350}},
        {WYXModalInteractive::ProxyPage, "proxy", {460, 450}},
        {WYXModalInteractive::RestorePage, "restore", {795, 610}},
    };
    modal->show();
    for (const auto& c : cases) {
        show(c.page);
        EXPECT_EQ(modal->size(), c.size) << c.fragment;
        EXPECT_EQ(view()->size(), c.size);
        EXPECT_EQ(form().stackedWidget->currentWidget(), form().pageWebKit);
        EXPECT_FALSE(form().pushButtonModalInteractiveClose->isVisible());
        ASSERT_TRUE(showing(trayPage(c.fragment)));
        // The bridge object must be there in each of these pages, because they report back to the
        // dialog through it.
        EXPECT_EQ(js(view(), "typeof qt_this"), "object");
    }
    // The button is hidden on these pages but still follows the width of the window. After the
    // restore page, which is 795 wide, it sits at x = 778 and y = -3, ready for a page that shows
    // it.
    EXPECT_EQ(form().pushButtonModalInteractiveClose->pos(), QPoint(795 - 17, -3));
}

// Over the wizard (650 x 500), smaller than some pages' own sizes, each
// page lies inside the wizard.
TEST_F(ModalInteractiveTest, ALocalPageLiesInsideASmallerWindow) {
    parent.resize(650, 500);
    parent.move(50, 50);
    // The position of a window is given in screen coordinates, so the parent's own area is mapped
    // to them as well. Without the mapping the comparison would be 50 pixels off, or more with a
    // window frame.
    const QRect wizard(parent.mapToGlobal(QPoint(0, 0)), parent.size());
    const struct {
        WYXModalInteractive::Page page;
        const char* fragment;
    } cases[] = {{WYXModalInteractive::SchedulePage, "schedule"},
                 {WYXModalInteractive::BackupFilesPage, "backupFiles"},
                 {WYXModalInteractive::ProxyPage, "proxy"},
                 {WYXModalInteractive::RestorePage, "restore"}};
    modal->show();
    for (const auto& c : cases) {
        show(c.page);
        // The place is measured after the page has loaded, so a resize or move made during the
        // load counts too.
        ASSERT_TRUE(showing(trayPage(c.fragment)));
        const QRect placed(modal->pos(), modal->size());
        // contains() needs the whole rectangle inside. The schedule page (590 x 600) and the
        // restore page (795 x 610) do not fit into 650 x 500 and so have to be made smaller, while
        // the other two fit as they are.
        EXPECT_TRUE(wizard.contains(placed)) << c.fragment << ": " << placed.x() << "," << placed.y() << " "
                                             << placed.width() << "x" << placed.height();
        // The view has to shrink along with the window; otherwise the lower and right part of the
        // page would be cut off.
        EXPECT_EQ(view()->size(), modal->size()) << c.fragment;
    }
}

// Native pages are shown without any load, so size and current widget can be checked as soon as
// show() returns. Going from 440 wide to 530 wide also checks that the size is set anew on a
// change of page.
TEST_F(ModalInteractiveTest, NativePagesTakeTheirSizeAndTheReplacementNamesTheComputer) {
    show(WYXModalInteractive::PassphraseRequiredPage);
    EXPECT_EQ(modal->size(), QSize(440, 225));
    EXPECT_EQ(form().stackedWidget->currentWidget(), form().pageInitializationRequiredExists);
    show(WYXModalInteractive::InitializationRequiredPage);
    EXPECT_EQ(modal->size(), QSize(440, 225));
    EXPECT_EQ(form().stackedWidget->currentWidget(), form().pageInirializationRequired);
    // The second argument is the name that goes into the question on this page.
    show(WYXModalInteractive::ReplacementConfirmPage, "bob-laptop");
    EXPECT_EQ(modal->size(), QSize(530, 225));
    EXPECT_EQ(form().labelReplaceAreYouSure->text(), "Are you sure you want to replace bob-laptop?");
    EXPECT_EQ(form().stackedWidget->currentWidget(), form().pageReplacementConfirm);
}

// The result of exec() is what the caller of a replacement question acts on: 1 for OK and 0 for
// Cancel. The same dialog is used twice, so the second round also shows that an earlier result
// does not stick.
TEST_F(ModalInteractiveTest, TheReplacementAnswerIsTheDialogsResult) {
    const struct {
        QPushButton* button;
        int result;
    } cases[] = {{form().pushButtonReplaceOk, 1}, {form().pushButtonReplaceCancel, 0}};
    for (const auto& c : cases) {
        show(WYXModalInteractive::ReplacementConfirmPage, "bob-laptop");
        // Counts just the signals that report hiding, so the one for showing does not disturb the
        // expected value of 1.
        int visibility = 0;
        auto watch = QObject::connect(modal.get(), &WyxModal::changedVisibilitySignal, [&](bool v) {
            if (!v) ++visibility;
        });
        // exec() blocks in its own event loop. The click is queued with a zero timer beforehand so
        // that this loop delivers it; a direct click would come before the dialog is open and
        // exec() would then wait without end.
        QTimer::singleShot(0, c.button, &QPushButton::click);
        EXPECT_EQ(modal->exec(), c.result);
        EXPECT_FALSE(modal->isOpened());
        EXPECT_EQ(visibility, 1);
        // Answering closes the window but keeps the page, unlike the web pages that clear
        // themselves when they end.
        EXPECT_EQ(modal->page(), WYXModalInteractive::ReplacementConfirmPage);
        // The lambda refers to this round's visibility variable. It has to be disconnected before
        // the variable goes out of scope, or the next round's signals would write through a dead
        // reference.
        QObject::disconnect(watch);
    }
}

// Nothing answers at portal.test, so the test checks the requested address and not a loaded page.
TEST_F(ModalInteractiveTest, ThePortalPageCarriesTheCallbackSchemeAndTheCloseButton) {
    model->serverConnection.m_server = "portal.test";
    modal->show();
    show(WYXModalInteractive::PortalSignInPage);
    // The scheme is read after the page was opened, because opening it fills in the value. The
    // portal later sends the browser to an address with this scheme, which is how the dialog
    // recognises the answer to its own sign-in.
    const QString scheme = model->serverConnection.m_webSignInState;
    EXPECT_EQ(scheme.size(), 8);
    EXPECT_EQ(requested(), ("https://portal.test/Portalia/activate?scheme=" + scheme).toStdString());
    EXPECT_EQ(modal->size(), QSize(830, 650));
    EXPECT_TRUE(form().pushButtonModalInteractiveClose->isVisible());

    // With the port set, it appears in the address. The expected address uses the scheme read
    // earlier, so opening the page a second time must keep it and not draw a new one.
    Paths::setOverride(PathId::PortalWebPort, "8443");
    show(WYXModalInteractive::PortalSignInPage);
    EXPECT_EQ(requested(), ("https://portal.test:8443/Portalia/activate?scheme=" + scheme).toStdString());
}

// The reason in the held answer decides the size. UntrustedCA gives 460 x 380; UntrustedCertDNS
// and UntrustedCertExpired give 550 x 280. An answer that is no XML, or has no rc, falls back to
// 460 x 380.
TEST_F(ModalInteractiveTest, TheCertificatePageSizeFollowsTheHeldAnswer) {
    const struct {
        serviceControler::WYXStat state;
        const char* login;
        const char* identify;
        QSize size;
    } cases[] = {
        {serviceControler::wyxStatUntrustedLogin, "<obj><att id=\"rc\"><val>UntrustedCA</val></att></obj>", "",
         {460, 380}},
        {serviceControler::wyxStatUntrustedLogin, "<obj><att id=\"rc\"><val>UntrustedCertDNS</val></att></obj>",
         "", {550, 280}},
        {serviceControler::wyxStatUntrustedSSOConnect,
         "<obj><att id=\"rc\"><val>UntrustedCertDNS</val></att></obj>", "", {460, 380}},
        {serviceControler::wyxStatUntrustedSSOConnect, "",
         "<obj><att id=\"rc\"><val>UntrustedCertExpired</val></att></obj>", {550, 280}},
        {serviceControler::wyxStatUntrustedSSOConnect, "", "not xml", {460, 380}},
        {serviceControler::wyxStatUntrustedSSOConnect, "", "<obj><att id=\"x\"><val>1</val></att></obj>",
         {460, 380}},
    };
    for (const auto& c : cases) {
        // The state selects which of the two answers is read, so it is set before the page is
        // opened. The third row shows this: in the connect state a DNS error held in the login
        // answer is ignored, and the size stays at 460 x 380.
        model->currentState = c.state;
        model->serverConnection.m_loginCertificateError = c.login;
        model->serverConnection.m_identifyCertificateError = c.identify;
        show(WYXModalInteractive::CertificateErrorPage);
        EXPECT_EQ(modal->size(), c.size) << c.login << c.identify;
        EXPECT_EQ(requested(), trayPage("certError").toStdString());
        EXPECT_FALSE(form().pushButtonModalInteractiveClose->isVisible());
    }
}

// A local page needs a session in its address. Without one the dialog must leave the page and the
// size it has, instead of loading an address that cannot work.
TEST_F(ModalInteractiveTest, WithoutASessionNoLocalPageIsLoadedAndClearingEmptiesTheView) {
    show(WYXModalInteractive::SchedulePage);
    ASSERT_TRUE(showing(trayPage("schedule")));
    model->guiSession.clear();
    // setPage() is called directly here, because the helper show() would give the session back
    // first.
    modal->setPage(WYXModalInteractive::ProxyPage);
    EXPECT_EQ(view()->url().toString(), trayPage("schedule"));
    // The proxy page would have been 460 x 450; the size is still that of the schedule page.
    EXPECT_EQ(modal->size(), QSize(590, 600));

    show(WYXModalInteractive::ClearViewPage);
    // Clearing is an action, not a page to stay on, so the dialog reports NoPage afterwards.
    EXPECT_EQ(modal->page(), WYXModalInteractive::NoPage);
    EXPECT_EQ(view()->page()->mainFrame()->toPlainText(), "");
    EXPECT_FALSE(view()->url().toString().contains("admingui"));
}

// A local page says that it has finished by going to about:blank. The dialog has to notice this,
// close, and emit the signal that belongs to the page it was showing; the proxy page has none of
// the two counted signals.
TEST_F(ModalInteractiveTest, ALocalPageEndsByLeavingForABlankPage) {
    const struct {
        WYXModalInteractive::Page page;
        const char* fragment;
    } cases[] = {{WYXModalInteractive::SchedulePage, "schedule"},
                 {WYXModalInteractive::BackupFilesPage, "backupFiles"},
                 {WYXModalInteractive::ProxyPage, "proxy"}};
    int schedules = 0;
    int selections = 0;
    QObject::connect(modal.get(), &WYXModalInteractive::scheduleInfoChangedSignal, [&] { ++schedules; });
    QObject::connect(modal.get(), &WYXModalInteractive::selectFoldersForBackupChangedSignal, [&] { ++selections; });
    int expectedSchedules = 0;
    int expectedSelections = 0;
    for (const auto& c : cases) {
        // The round before closed the dialog, so it is opened again; otherwise the wait for
        // closing would succeed at once and check nothing.
        modal->show();
        show(c.page);
        ASSERT_TRUE(showing(trayPage(c.fragment)));
        js(view(), "location.href = 'about:blank'");
        ASSERT_TRUE(waitUntil([&] { return !modal->isOpened(); }));
        // The comparison adds 0 or 1, so each counter rises in the round of its own page and has
        // to stay put in the other rounds.
        expectedSchedules += c.page == WYXModalInteractive::SchedulePage;
        expectedSelections += c.page == WYXModalInteractive::BackupFilesPage;
        QCoreApplication::processEvents();
        EXPECT_EQ(schedules, expectedSchedules) << c.fragment;
        EXPECT_EQ(selections, expectedSelections) << c.fragment;
        EXPECT_EQ(modal->page(), WYXModalInteractive::NoPage);
    }
}

// The sign-in ends with a redirect to an address whose scheme is the sign-in's own. The dialog
// must catch it, take the code out of the query and send the attach request, rather than try to
// load the address.
TEST_F(ModalInteractiveTest, ThePortalsCallbackSignsInWithItsActivationCode) {
    // The portal's answer below writes the scheme in capitals. QUrl turns schemes into lower case,
    // so "AbCdEfGh" can match only when the comparison ignores case.
    model->serverConnection.m_webSignInState = "AbCdEfGh";
    model->serverConnection.m_mode = 1;
    model->serverConnection.m_server = "portal.test";
    other.answer("/Portalia/activate",
                 {302, {"Location: ABCDEFGH://cb?ActivationCode=ABC", "Set-Cookie: s=1; Path=/"}, ""});
    // Kept for the comparison below and not followed afterwards, as the sign-in gives the view
    // another page object.
    WYXWebPageWithLoading* first = modal->webPage();
    modal->prepareWebkitPage(otherOrigin("/Portalia/activate?scheme=AbCdEfGh"), {830, 650});
    ASSERT_TRUE(waitUntil([&] { return lastRequestBody().find("attachServer") != std::string::npos; }));
    EXPECT_NE(lastRequestBody().find("ABC"), std::string::npos) << lastRequestBody();
    EXPECT_EQ(model->serverConnection.m_activationCode, "ABC");
    EXPECT_NE(modal->webPage(), first);
    EXPECT_EQ(view()->page(), modal->webPage());
    // The redirect also set a cookie. The new page starts with an empty jar, so a later sign-in
    // does not carry on with the cookies of this one.
    EXPECT_TRUE(modal->webPage()->getCookieJarInstance()->allCookies().isEmpty());

    // Another scheme is not the portal's answer to this sign-in.
    const int before = requests.size();
    other.answer("/elsewhere", {302, {"Location: other://cb?ActivationCode=XYZ"}, ""});
    modal->prepareWebkitPage(otherOrigin("/elsewhere"), {830, 650});
    // First waits until the server has seen the request, so that the redirect has at least been
    // asked for before the quiet time below begins.
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = other.requests();
        return !seen.empty() && seen.back() == "/elsewhere";
    }));
    // Expects that nothing happens, and there is no event to wait for in that case. Up to 20 turns
    // of at most 20 ms give a wrongly accepted redirect time to show up in the request list.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(requests.size(), before);
    EXPECT_EQ(model->serverConnection.m_activationCode, "ABC");
}

TEST_F(ModalInteractiveTest, ADroppedPortalLoadShowsTheConnectionErrorPageWhichReadsTheListOnce) {
    model->currentState = serviceControler::wyxStatWebSsoActivation;
    // The headers promise 1000 bytes but the body has six, so the load cannot complete and ends as
    // a network error, although the status was 200.
    other.answer("/Portalia/activate", {200, {"Content-Type: text/html", "Content-Length: 1000"}, "<html>", WebTestServer::kNever, 3});
    modal->show();
    const QString portal = otherOrigin("/Portalia/activate?scheme=x");
    modal->prepareWebkitPage(portal, {830, 650});
    ASSERT_TRUE(showing(trayPage("ssoConnectionError")));
    // The error page is a local one, yet it keeps the size of the portal page that it replaces.
    EXPECT_EQ(modal->size(), QSize(830, 650));
    // The page fetches the list through the bridge. It has to be a single line of XML with one
    // entry for the one failure, and fetching it empties the list, so the second call below gets
    // the bare list element.
    const QString list = js(view(), "qt_this.jsGetSsoConnectionErrors()");
    EXPECT_TRUE(list.startsWith("<?xml version=\"1.0\"?>")) << list.toStdString();
    EXPECT_EQ(list.count("<obj>"), 1) << list.toStdString();
    EXPECT_FALSE(list.contains('\n'));
    EXPECT_EQ(js(view(), "qt_this.jsGetSsoConnectionErrors()"), "<?xml version=\"1.0\"?><list/>");

    // "refresh" loads the failed address again.
    const auto before = other.requests().size();
    // The call from the page returns before the dialog acts on it, so settle() has to run before
    // the effect can be expected. The new request is recognised by comparing with the count taken
    // before.
    js(view(), "qt_this.jsClose('refresh', '')");
    settle();
    EXPECT_TRUE(waitUntil([&] { return other.requests().size() > before; }));
}

// Calls the error slots directly, without a server, to check how lists are built: the title is the
// key, and a later error with the same title replaces the earlier text.
TEST_F(ModalInteractiveTest, ErrorListsKeepOneEntryPerTitleOnOneLine) {
    modal->onNetworkErrorSignal(QUrl("https://portal.test/a"), "first", "Host Not Found Error");
    modal->onNetworkErrorSignal(QUrl("https://portal.test/a"), "second <&\"> text", "Host Not Found Error");
    const QString list = modal->jsGetSsoConnectionErrors();
    EXPECT_EQ(list.count("<obj>"), 1);
    // Characters with a meaning in XML are escaped. The text second <&"> text must arrive with
    // &lt;, &amp;, &quot; and &gt;, or the page could not parse the list.
    EXPECT_TRUE(list.contains("<val>second &lt;&amp;&quot;&gt; text</val>")) << list.toStdString();
    EXPECT_FALSE(list.contains("first"));

    QMap<QString, QString> problems;
    // A line break is dropped and nothing is put in its place, so "line one" and "line two" run
    // together as "line oneline two". The list has to stay on one line.
    problems["Self Signed Certificate"] = "line one\nline two";
    problems["Certificate Expired"] = "old";
    modal->onSsoCertErrorsSignal(QUrl("https://portal.test/"), problems);
    const QString certs = modal->jsGetSsoCertErrors();
    EXPECT_TRUE(certs.contains("line oneline two")) << certs.toStdString();
    // QMap keeps its keys sorted, so "Certificate Expired" comes first although it was inserted
    // second.
    EXPECT_LT(certs.indexOf("Certificate Expired"), certs.indexOf("Self Signed Certificate"));
    EXPECT_EQ(modal->jsGetSsoCertErrors(), "<?xml version=\"1.0\"?><list/>");
}

// The words "ok" and "cancel" mean different things in different states. The test goes through the
// states one after another on the same dialog, and sets up each round so that nothing left from
// the previous one can pass a check.
TEST_F(ModalInteractiveTest, ClosingDependsOnTheStateThePageWasOpenedFor) {
    const QString held = "<obj><att id=\"rc\"><val>UntrustedCA</val></att></obj>";
    // Refills both held answers and resets both flags. Closing the certificate page empties the
    // answers, so this has to run again before each round that checks them.
    auto hold = [&] {
        model->serverConnection.m_loginCertificateError = held;
        model->serverConnection.m_identifyCertificateError = held;
        model->serverConnection.m_trustCertificate = false;
        model->serverConnection.m_resolvingAfterTrust = false;
    };
    int trusted = 0;
    // Adds 1 for true and 0 for false. The counter therefore tells an acceptance from a refusal,
    // while the mere arrival of the signal does not raise it.
    QObject::connect(modal.get(), &WYXModalInteractive::trustedSSOConnect, [&](bool trust) { trusted += trust; });

    // A sign-in with an untrusted certificate, trusted.
    model->currentState = serviceControler::wyxStatUntrustedLogin;
    hold();
    show(WYXModalInteractive::CertificateErrorPage);
    ASSERT_TRUE(showing(trayPage("certError")));
    // In the sign-in state the page is given the held answer unchanged, as the XML the model
    // stored.
    EXPECT_EQ(js(view(), "qt_this.jsGetAttachAndSaveBgTaskXml()"), held);
    js(view(), "qt_this.jsClose('ok', 'x')");
    // jsClose() queues its work, so the flags and the request do not exist before the posted
    // events have been sent.
    settle();
    EXPECT_TRUE(model->serverConnection.m_trustCertificate);
    EXPECT_TRUE(model->serverConnection.m_resolvingAfterTrust);
    EXPECT_NE(lastRequestBody().find("trustCertificate"), std::string::npos);
    EXPECT_TRUE(model->serverConnection.m_loginCertificateError.isEmpty());
    EXPECT_TRUE(model->serverConnection.m_identifyCertificateError.isEmpty());
    // The brackets make an empty string visible: the result is "[]" for an empty answer, whereas
    // null would read "[null]".
    EXPECT_EQ(js(view(), "'[' + qt_this.jsGetAttachAndSaveBgTaskXml() + ']'"), "[]");

    // The web sign-in check's certificate, trusted and refused.
    model->currentState = serviceControler::wyxStatUntrustedSSOConnect;
    hold();
    modal->show();
    show(WYXModalInteractive::CertificateErrorPage);
    // In this state an accepted certificate is reported through the trustedSSOConnect signal, and
    // the dialog also closes and clears itself.
    modal->jsClose("ok", "");
    settle();
    EXPECT_EQ(trusted, 1);
    EXPECT_EQ(modal->page(), WYXModalInteractive::NoPage);
    EXPECT_FALSE(modal->isOpened());
    EXPECT_TRUE(model->serverConnection.m_identifyCertificateError.isEmpty());

    hold();
    modal->show();
    show(WYXModalInteractive::CertificateErrorPage);
    modal->jsClose("cancel", "");
    settle();
    // The counter stays at 1, so cancelling did not report an acceptance. Both held answers are
    // still dropped, so the refused certificate cannot turn up again on a later page.
    EXPECT_EQ(trusted, 1);
    EXPECT_FALSE(modal->isOpened());
    EXPECT_EQ(modal->page(), WYXModalInteractive::NoPage);
    EXPECT_TRUE(model->serverConnection.m_loginCertificateError.isEmpty());
    EXPECT_TRUE(model->serverConnection.m_identifyCertificateError.isEmpty());

    hold();
    // A word that is neither "ok" nor "cancel" must not set the trust flag, but it does end the
    // matter: the held answer is emptied.
    modal->jsClose("other", "");
    settle();
    EXPECT_EQ(model->serverConnection.m_trustCertificate, false);
    EXPECT_TRUE(model->serverConnection.m_identifyCertificateError.isEmpty());

    // The restore offer of a replacement.
    model->currentState = serviceControler::wyxStatReplacementRestoreChoose;
    modal->show();
    show(WYXModalInteractive::RestorePage);
    ASSERT_TRUE(showing(trayPage("restore")));
    modal->jsClose("ok", "");
    settle();
    // In this state the answer does not act on the page but moves the wizard on. "ok" asks for
    // backupSetup, and "cancel" below asks for replacementRestoreIntroduction.
    EXPECT_EQ(wizardWords, QStringList({"backupSetup"}));
    EXPECT_FALSE(modal->isOpened());
    // The restore page remains set and loaded after the window has closed, which differs from the
    // certificate rounds above, where the page was cleared.
    EXPECT_EQ(modal->page(), WYXModalInteractive::RestorePage);
    EXPECT_EQ(view()->url().toString(), trayPage("restore"));
    modal->jsClose("cancel", "");
    settle();
    EXPECT_EQ(wizardWords, QStringList({"backupSetup", "replacementRestoreIntroduction"}));

    // Any other state closes and clears.
    model->currentState = serviceControler::wyxStatBackupSetup;
    modal->show();
    // The same word "ok" on the same page now clears it, because the state changed in between. The
    // state, not the page, decides what closing does.
    modal->jsClose("ok", "");
    settle();
    EXPECT_EQ(modal->page(), WYXModalInteractive::NoPage);
    EXPECT_FALSE(view()->url().toString().contains("admingui"));
}

// The counterpart of the local pages: a page from another origin must not find the bridge object,
// because its methods can close the dialog and answer for the user.
TEST_F(ModalInteractiveTest, ThePortalsPagesFindNoBridge) {
    other.answer("/Portalia/activate", {200, {"Content-Type: text/html"}, "<html><body>portal</body></html>"});
    // The watch is created before the load starts, so a load that finishes quickly is not missed.
    LoadWatch load(view()->page());
    modal->prepareWebkitPage(otherOrigin("/Portalia/activate"), {830, 650});
    ASSERT_TRUE(load.next());
    EXPECT_EQ(js(view(), "document.body.textContent"), "portal");
    EXPECT_EQ(js(view(), "typeof qt_this"), "undefined");
}

TEST_F(ModalInteractiveTest, AChosenFolderReachesThePageAsTextAndNeverAsScript) {
    show(WYXModalInteractive::BackupFilesPage);
    ASSERT_TRUE(showing(trayPage("backupFiles")));
    // The page's own function f() records what it is given, and alert() is replaced by a counter.
    // If part of a folder's name ran as script, the counter would rise instead of a window
    // blocking the test.
    js(view(), "window.got = []; window.alerted = 0; window.alert = function() { alerted++; };"
               "window.f = function(p) { got.push(p); };");
    const QString base = QString::fromStdString(folders.dir() / "");
    // Names that would break a careless snippet: a space, a quote that would end the string and
    // start a call of alert(), a colon, and a backslash that would begin an escape.
    const QString names[] = {"a b", "x\"); alert(1); (\"", "c:d", "back\\slash"};
    for (const QString& name : names) {
        // cleanPath() removes a doubled slash, so that the result can equal the path the dialog
        // returns.
        const QString chosen = QDir::cleanPath(base + "/" + name);
        ASSERT_TRUE(QDir().mkpath(chosen));
        // The answer is arranged before the script runs, because the script call opens a modal
        // dialog and does not return until that dialog is closed.
        ModalDriver::answerNext("Choose", [&](QWidget* widget) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            // Inside the lambda a failed ASSERT leaves only the lambda, not the test, which is
            // enough here to avoid using a null pointer.
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
            dialog->setDirectory(chosen);
        });
        js(view(), "qt_this.jsOpenDirectoryDialog('f(%1)')");
        // The page gets "/root/" followed by the absolute path, so a folder under /tmp arrives as
        // "/root//tmp/...", with two slashes.
        EXPECT_EQ(js(view(), "got[got.length - 1]"), "/root/" + chosen);
    }
    // Four folders were reported and alert() was not called.
    EXPECT_EQ(js(view(), "String(got.length) + '/' + alerted"), "4/0");

    // After a cancelled dialog the page's function must not be called at all, so the count stays
    // at 4.
    ModalDriver::answerNext("Cancel");
    js(view(), "qt_this.jsOpenDirectoryDialog('f(%1)')");
    EXPECT_EQ(js(view(), "String(got.length)"), "4");
}

// The folder to back up is looked for from the user's home, not from
// wherever the tray was started.
TEST_F(ModalInteractiveTest, TheFolderDialogOpensInTheUsersHome) {
    show(WYXModalInteractive::BackupFilesPage);
    ASSERT_TRUE(showing(trayPage("backupFiles")));
    QString startedIn;
    ModalDriver::answerNext("Cancel", [&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        // The directory is read while the dialog is still open, before the driver presses Cancel;
        // afterwards the dialog may be gone.
        startedIn = dialog->directory().absolutePath();
    });
    js(view(), "qt_this.jsOpenDirectoryDialog('f(%1)')");
    EXPECT_EQ(startedIn.toStdString(), folders.home());
}

TEST_F(ModalInteractiveTest, TheFolderSnippetGetsEveryPlaceholder) {
    // The folder is put in place of each %1 and brings its own quotes, so the page's snippet has
    // none around the placeholder. A snippet without a placeholder is returned as it is.
    EXPECT_EQ(WYXModalInteractive::folderSelectedScript("f(%1, %1)", "/tmp/a"), "f(\"/root//tmp/a\", \"/root//tmp/a\")");
    EXPECT_EQ(WYXModalInteractive::folderSelectedScript("done()", "/tmp/a"), "done()");
    // A line break, a quote and a backslash have to be escaped inside a script string. U+2028 is
    // escaped as well, because older JavaScript treats it as the end of a line and would reject
    // the string.
    EXPECT_EQ(WYXModalInteractive::folderSelectedScript("f(%1)", QString("/t\n\"\\") + QChar(0x2028)),
              "f(\"/root//t\\u000a\\\"\\\\\\u2028\")");
}

TEST_F(ModalInteractiveTest, TheAgentsProxySettingBecomesTheRemotePagesProxy) {
    // Held in a variable for the whole test because the table below keeps a pointer to its
    // characters; a temporary would leave that pointer dangling.
    const std::string obscured = Password("proxy pw").getObscured();
    const struct {
        const char* mode;
        const char* port;
        const char* password;
        QNetworkProxy::ProxyType type;
        int expectedPort;
        const char* expectedPassword;
    } cases[] = {
        {"Manual", "3128", obscured.c_str(), QNetworkProxy::HttpProxy, 3128, "proxy pw"},
        {"Manual", "80x", "***DONTCHANGE***", QNetworkProxy::HttpProxy, 0, ""},
        {"Manual", "70000", "plain", QNetworkProxy::HttpProxy, 70000 - 65536, "plain"},
        // What the agent stores.
        {"manual", "3128", "plain", QNetworkProxy::HttpProxy, 3128, "plain"},
        {"Auto", "3128", "plain", QNetworkProxy::DefaultProxy, 3128, "plain"},
        {"auto", "3128", "plain", QNetworkProxy::DefaultProxy, 3128, "plain"},
        {"none", "3128", "plain", QNetworkProxy::NoProxy, 3128, "plain"},
        {"", "3128", "plain", QNetworkProxy::NoProxy, 3128, "plain"},
    };
    // The mode is compared without regard to case. "Manual" gives an HTTP proxy, "Auto" the
    // default one, and "none" or an empty mode no proxy. Host, port and password are filled in
    // whatever the mode is.
    for (const auto& c : cases) {
        modal->onProxyChangeResponse("proxy.test", c.port, "ann", QString::fromStdString(c.password), c.mode);
        const QNetworkProxy& proxy = modal->configuredProxy();
        EXPECT_EQ(proxy.type(), c.type) << c.mode << " " << c.port;
        // "80x" is not a number and becomes 0. Ports have 16 bits, so 70000 wraps round to 70000 -
        // 65536 = 4464.
        EXPECT_EQ(proxy.port(), c.expectedPort) << c.mode << " " << c.port;
        // An obscured password comes out as its plain text, a plain one is passed on as it is, and
        // the marker for an unchanged password gives an empty one.
        EXPECT_EQ(proxy.password(), c.expectedPassword) << c.mode;
        EXPECT_EQ(proxy.hostName(), "proxy.test");
    }
}

TEST_F(ModalInteractiveTest, AMismatchIsShownAndTheDaemonJudgesAMatchingPassphrase) {
    show(WYXModalInteractive::InitializationRequiredPage);
    form().radioButtonUseOwnSecret->click();
    form().lineEditInitPassphrase->setText("secret12");
    form().lineEditInitRetypePassphrase->setText("secret13");
    form().pushButtonInitialize->click();
    EXPECT_EQ(form().labelInitStatus->text(), "Passphrase mismatch");
    EXPECT_EQ(form().labelInitStatus->property("status").toString(), "error");
    // The comparison of the two fields happens in the dialog, so a mismatch must not cause a
    // request.
    EXPECT_TRUE(requests.isEmpty());

    form().lineEditInitRetypePassphrase->setText("secret12");
    form().pushButtonInitialize->click();
    // The message of the failed attempt has to go once the fields match, or it would stand there
    // while the request is running.
    EXPECT_EQ(form().labelInitStatus->text(), "");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].m_path, "/status/services/");
    EXPECT_EQ(requests[0].m_connection, RequestContainer::HttpConnection);
    EXPECT_EQ(requests[0].m_operation, RequestContainer::PostOperation);
    // The answer is routed back by this name. The next test calls that method directly with
    // made-up answers, so the two tests together cover the round trip.
    EXPECT_EQ(requests[0].m_callbackName, "isPassphraseValidCallback");
    EXPECT_NE(lastRequestBody().find("isPassphraseValid"), std::string::npos);
    EXPECT_NE(lastRequestBody().find("secret12"), std::string::npos);
}

// Covers the known reasons and the fallback: an unknown code, an answer without isValid, a bare
// value and a failed request all lead to "Invalid passphrase". Even a bare true does not count as
// approval, because the attribute is missing.
TEST_F(ModalInteractiveTest, TheDaemonsVerdictSelectsTheMessageOrSavesTheChoice) {
    const struct {
        const char* answer;
        const char* text;
    } cases[] = {
        {"<obj><att id=\"isValid\"><val>false</val></att><att id=\"validPassphraseRC\"><val>FailedToGetUser</val>"
         "</att></obj>",
         "Failed to get user"},
        {"<obj><att id=\"isValid\"><val>false</val></att><att id=\"validPassphraseRC\"><val>InvalidLength</val>"
         "</att></obj>",
         "Passphrase must be at least 7 characters"},
        {"<obj><att id=\"isValid\"><val>false</val></att><att id=\"validPassphraseRC\"><val>InvalidContent</val>"
         "</att></obj>",
         "The selected passphrase must contain at least one letter and at least one digit"},
        {"<obj><att id=\"isValid\"><val>false</val></att><att id=\"validPassphraseRC\"><val>ContainUser</val>"
         "</att></obj>",
         "The selected passphrase must not contain the username"},
        {"<obj><att id=\"isValid\"><val>false</val></att><att id=\"validPassphraseRC\"><val>Other</val>"
         "</att></obj>",
         "Invalid passphrase"},
        {"<obj><att id=\"other\"><val>1</val></att></obj>", "Invalid passphrase"},
        {"<val>true</val>", "Invalid passphrase"},
        {"", "Invalid passphrase"},
    };
    show(WYXModalInteractive::InitializationRequiredPage);
    form().radioButtonUseOwnSecret->click();
    form().lineEditInitPassphrase->setText("secret12");
    for (const auto& c : cases) {
        ResponseContainer response;
        // A row without text stands for a failed request: a null data set and the result -1. The
        // parser is not called for it.
        response.m_data = *c.answer ? DataSet::fromXML(c.answer) : DataSet::NullDataSet;
        response.m_result = *c.answer ? 0 : -1;
        modal->isPassphraseValidCallback(response, RequestContainer());
        EXPECT_EQ(form().labelInitStatus->text(), c.text) << c.answer;
        EXPECT_EQ(form().labelInitStatus->property("status").toString(), "error");
    }
    // None of the refusals above may have saved the choice.
    EXPECT_TRUE(saved.isEmpty());

    // Opened here so that the check for a closed dialog at the end means something.
    modal->show();
    ResponseContainer valid;
    valid.m_data = DataSet::fromXML("<obj><att id=\"isValid\"><val>true</val></att></obj>");
    modal->isPassphraseValidCallback(valid, RequestContainer());
    ASSERT_EQ(saved.size(), 1);
    // The callback takes the passphrase from the field, not from the answer. With the own-secret
    // button chosen, the folder type is 1.
    EXPECT_EQ(saved[0], qMakePair(1, QString("secret12")));
    EXPECT_FALSE(modal->isOpened());
}

TEST_F(ModalInteractiveTest, RevertGoesBackToTheSavedChoice) {
    show(WYXModalInteractive::InitializationRequiredPage);
    form().radioButtonUseOwnSecret->click();
    form().lineEditInitPassphrase->setText("secret12");
    ResponseContainer valid;
    valid.m_data = DataSet::fromXML("<obj><att id=\"isValid\"><val>true</val></att></obj>");
    // An approved passphrase sets the point that Revert goes back to, so this call has to come
    // before the changes below.
    modal->isPassphraseValidCallback(valid, RequestContainer());

    form().radioButtonUseAutoEnc->click();
    form().lineEditInitPassphrase->setText("changed");
    // Different texts in both fields and the other radio button: each part of the form now differs
    // from what was saved.
    form().lineEditInitRetypePassphrase->setText("changed2");
    modal->show();
    form().pushButtonInitRevert->click();
    EXPECT_TRUE(form().radioButtonUseOwnSecret->isChecked());
    EXPECT_EQ(form().lineEditInitPassphrase->text(), "secret12");
    // The retype field was empty when the choice was saved. Revert fills both fields from the one
    // saved passphrase, so that they match when the form is submitted again.
    EXPECT_EQ(form().lineEditInitRetypePassphrase->text(), "secret12");
    EXPECT_TRUE(form().lineEditInitPassphrase->isEnabled());
    EXPECT_FALSE(modal->isOpened());
}

TEST_F(ModalInteractiveTest, ARequiredPassphraseHidesTheChoiceUntilTheDefaultsComeBack) {
    // Set before the page is opened, because the policy is applied when the page is set.
    model->params["BackupPassphraseProtectionPolicy"] = "Required";
    // isVisible() is false for any widget in a closed window. The dialog is opened first so that
    // the two checks for hidden buttons really test the policy.
    modal->show();
    show(WYXModalInteractive::InitializationRequiredPage);
    EXPECT_TRUE(form().radioButtonUseOwnSecret->isChecked());
    EXPECT_FALSE(form().radioButtonUseOwnSecret->isVisible());
    EXPECT_FALSE(form().radioButtonUseAutoEnc->isVisible());
    // The block with the passphrase fields moves up by 20 pixels, from y = 90 to y = 70, since the
    // choices above it are hidden.
    EXPECT_EQ(form().widgetOwnPasshphrase->pos(), QPoint(0, 70));
    EXPECT_TRUE(form().lineEditInitPassphrase->isEnabled());

    model->params["BackupPassphraseProtectionPolicy"] = "Optional";
    show(WYXModalInteractive::InitializationRequiredPage);
    // A changed policy alone does not bring the choice back when the page is opened again;
    // restoreToDefault() below does.
    EXPECT_FALSE(form().radioButtonUseAutoEnc->isVisible());

    form().lineEditInitPassphrase->setText("x");
    modal->restoreToDefault();
    EXPECT_FALSE(modal->isOpened());
    // restoreToDefault() closes the dialog, so it is opened again before visibility is checked.
    modal->show();
    EXPECT_TRUE(form().radioButtonUseAutoEnc->isChecked());
    EXPECT_TRUE(form().radioButtonUseAutoEnc->isVisible());
    EXPECT_TRUE(form().radioButtonUseOwnSecret->isVisible());
    EXPECT_EQ(form().widgetOwnPasshphrase->pos(), QPoint(0, 90));
    EXPECT_EQ(form().lineEditInitPassphrase->text(), "");
    EXPECT_FALSE(form().lineEditInitPassphrase->isEnabled());
}

// Follows an attach through both answers: the first says whether the task was started, the second
// how it is going. "completed" with WrongPassphrase, and "failed", count as wrong; "running" stays
// silent. In the last row the status check itself failed, so its contents are ignored.
TEST_F(ModalInteractiveTest, ARefusedOrFailedAttachSaysWrongPassphrase) {
    const struct {
        bool attached;
        bool checked;
        const char* status;
        const char* result;
        bool wrong;
    } cases[] = {
        {false, false, "", "", true},
        {true, true, "completed", "WrongPassphrase", true},
        {true, true, "completed", "OK", false},
        {true, true, "running", "", false},
        {true, true, "failed", "", true},
        {true, false, "completed", "WrongPassphrase", false},
    };
    for (const auto& c : cases) {
        show(WYXModalInteractive::PassphraseRequiredPage);
        form().labelInitRequiredStatus->clear();
        // The button is disabled beforehand, as if a request were running. It must be enabled
        // again when the user has to try once more, and stay disabled in the other cases.
        form().pushButtonInitRequired->setEnabled(false);
        modal->attachFolderResponse(c.attached, c.attached ? "/proc/bgtasks/7" : "");
        // Without a started task there is nothing to check, so the second answer is given only
        // after a successful first one.
        if (c.attached) modal->checkAttachFolderStatusResponse(c.checked, c.status, c.result);
        EXPECT_EQ(form().labelInitRequiredStatus->text(), c.wrong ? "Wrong passphrase" : "")
            << c.status << " " << c.result;
        EXPECT_EQ(form().pushButtonInitRequired->isEnabled(), c.wrong);
        if (c.wrong) {
            EXPECT_EQ(form().labelInitRequiredStatus->property("status").toString(), "error");
        }
    }
}

TEST_F(ModalInteractiveTest, TheAttachTaskIsAskedOnceASecondWhileTheModalIsOpen) {
    modal->show();
    // Gives the dialog the address of the task to ask for. The list is cleared next, so checks
    // already sent by this step do not count.
    modal->attachFolderResponse(true, "/proc/bgtasks/7");
    statusChecks.clear();
    show(WYXModalInteractive::PassphraseRequiredPage);
    // The page is opened twice on purpose: a second opening must not start a second timer, which
    // would double the rate of the checks.
    show(WYXModalInteractive::PassphraseRequiredPage);
    form().lineEditPassphrase->setText("secret");
    form().pushButtonInitRequired->click();
    QElapsedTimer since;
    since.start();
    std::vector<qint64> at;
    const int before = statusChecks.size();
    ASSERT_TRUE(waitUntil([&] {
        while (statusChecks.size() - before > static_cast<int>(at.size())) at.push_back(since.elapsed());
        return at.size() >= 3;
    }, 30000));
    // The interval is one second; 900 ms leaves room for the inexact timing of timers and of the
    // polling above.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 900) << i;
    EXPECT_EQ(statusChecks.last(), "/proc/bgtasks/7");

}

// The shipped pages of res/www-src on the fake agent's web side, each in the
// modal with the bridge; screenshots of each in the build's artefacts.
class TrayPagesTest : public ModalInteractiveTest {
protected:
    // Replaces the fake agent after the base set-up. The old one is destroyed before the new one
    // is made, so that the two do not run side by side.
    void SetUp() override {
        ModalInteractiveTest::SetUp();
        agent.reset();
        agent = std::make_unique<FakeAgent>(folders.dir() / "api-pages", true, sourcePath("res/www-src/admingui"));
        // The new agent listens on a port of its own, so the model is told about it before a page
        // is opened; otherwise the dialog would still call the old address.
        model->params["httpSrvPort"] = port();
        parent.show();
        modal->show();
    }
    // Waits until the page shows that part.
    bool showsPart(const QString& part) {
        // The script may run before the page has defined trayPages. The typeof test then gives an
        // empty string instead of an error, and the wait goes on.
        if (waitUntil([&] { return js(view(), "typeof trayPages == 'object' ? trayPages.shown() : ''") == part; },
                      30000))
            return true;
        ADD_FAILURE() << "part " << js(view(), "trayPages.shown()").toStdString() << " at "
                      << view()->url().toString().toStdString();
        return false;
    }
    void screenshot(const std::string& name) {
        // Does nothing if the directory is already there, so each screenshot can call it.
        std::filesystem::create_directories(builtPath(ZOVRA_ARTEFACTS_DIR));
        const QString file = QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR)) + "/ModalInteractive." + QString::fromStdString(name) + ".png";
        // grab() draws the widget into an image itself, so nothing in front of the window gets
        // into the picture.
        EXPECT_TRUE(modal->grab().save(file)) << file.toStdString();
    }
    // The web side's requests of that method and path.
    std::vector<FakeAgentRequest> webRequests(int method, const std::string& path) const {
        std::vector<FakeAgentRequest> found;
        for (const auto& request : agent->requests())
            if (request.web && request.method == method && request.path == path) found.push_back(request);
        return found;
    }
    // A save travels from the page to the agent and back before the dialog ends, so both
    // conditions are polled together: the page cleared and the window closed.
    bool cleared() {
        return waitUntil([&] { return modal->page() == WYXModalInteractive::NoPage && !modal->isOpened(); });
    }
};

TEST_F(TrayPagesTest, EachPartShowsInTheModal) {
    const struct {
        WYXModalInteractive::Page page;
        const char* part;
    } cases[] = {
        {WYXModalInteractive::SchedulePage, "schedule"},   {WYXModalInteractive::BackupFilesPage, "backupFiles"},
        {WYXModalInteractive::ProxyPage, "proxy"},         {WYXModalInteractive::RestorePage, "restore"},
        {WYXModalInteractive::CertificateErrorPage, "certError"},
    };
    // The state and the held answer matter to the last row alone, but they must be in place before
    // that page asks for them.
    model->currentState = serviceControler::wyxStatUntrustedLogin;
    model->serverConnection.m_loginCertificateError =
        "<obj><att id=\"rc\"><val>UntrustedCertDNS</val></att><att id=\"caName\"><val>Test CA</val></att></obj>";
    for (const auto& c : cases) {
        show(c.page);
        ASSERT_TRUE(showsPart(c.part));
        screenshot(c.part);
    }
    // What the codes mean, never the codes or the answer's member names.
    EXPECT_EQ(js(view(), "document.getElementById('certRc').textContent"), "DNS name does not match the host name");
    // textContent joins the label and its value without a space, hence "Issued byTest CA".
    EXPECT_TRUE(js(view(), "document.getElementById('certDetails').textContent").contains("Issued byTest CA"));
    // innerText leaves out hidden elements, so this is what a person sees.
    const QString shown = js(view(), "document.getElementById('page-certError').innerText");
    // Word boundaries keep a short name such as "rc" from matching inside a longer word.
    for (const char* raw : {"UntrustedCertDNS", "caName", "msg", "rc"})
        EXPECT_FALSE(shown.contains(QRegularExpression(QString("\\b") + raw + "\\b")))
            << raw << ": " << shown.toStdString();

    QMap<QString, QString> problems;
    problems["Self Signed Certificate"] = "The remote certificate is self-signed and untrusted.";
    // Called directly, the slot makes the dialog load the matching error page, which then fetches
    // the list through the bridge. No failing server is needed.
    modal->onSsoCertErrorsSignal(QUrl("https://portal.test/"), problems);
    ASSERT_TRUE(showsPart("ssoCertError"));
    EXPECT_TRUE(js(view(), "document.getElementById('ssoCertList').textContent").contains("Self Signed Certificate"));
    screenshot("ssoCertError");
    modal->onNetworkErrorSignal(QUrl("https://portal.test/"), "Host portal.test not found", "Host Not Found Error");
    ASSERT_TRUE(showsPart("ssoConnectionError"));
    EXPECT_TRUE(js(view(), "document.getElementById('ssoConnectionList').textContent").contains("Host Not Found Error"));
    screenshot("ssoConnectionError");
}

// With and without the tray's style sheet: no text is drawn over another;
// with it, the size the windows are drawn at, no choice's text is cut off.
TEST_F(TrayPagesTest, TheNativePagesAsTheyShow) {
    QFile css(QString::fromStdString(sourcePath("res/css/main.css")));
    ASSERT_TRUE(css.open(QIODevice::ReadOnly));
    // The sheet is read from the source tree, so the test follows the file that the tray uses.
    const QString sheet = QString::fromUtf8(css.readAll());
    const struct {
        WYXModalInteractive::Page page;
        const char* name;
        bool styled;
    } cases[] = {{WYXModalInteractive::PassphraseRequiredPage, "passphrase", false},
                 {WYXModalInteractive::InitializationRequiredPage, "initialization", false},
                 {WYXModalInteractive::ReplacementConfirmPage, "replacement", false},
                 {WYXModalInteractive::PassphraseRequiredPage, "passphrase-styled", true},
                 {WYXModalInteractive::InitializationRequiredPage, "initialization-styled", true},
                 {WYXModalInteractive::ReplacementConfirmPage, "replacement-styled", true}};
    for (const auto& c : cases) {
        // The style sheet belongs to the application, so the unstyled rounds clear it explicitly,
        // and it is cleared again after the loop. Tests that check exact sizes would otherwise run
        // with it.
        qApp->setStyleSheet(c.styled ? sheet : QString());
        show(c.page, "bob-laptop");
        screenshot(c.name);
        // The helper returns the overlapping texts. Comparing the joined list with an empty string
        // makes a failure name them.
        EXPECT_EQ(overlappingTexts(form().stackedWidget->currentWidget()).join("; ").toStdString(), "") << c.name;
        if (c.styled) {
            // Checked only with the style sheet, because that is the look users get.
            EXPECT_EQ(clippedChoices(form().stackedWidget->currentWidget()).join("; ").toStdString(), "") << c.name;
        }
    }
    qApp->setStyleSheet(QString());
}

TEST_F(TrayPagesTest, TheCertificatePartTrustsTheCertificate) {
    model->currentState = serviceControler::wyxStatUntrustedLogin;
    model->serverConnection.m_loginCertificateError = "<obj><att id=\"rc\"><val>UntrustedCA</val></att></obj>";
    show(WYXModalInteractive::CertificateErrorPage);
    ASSERT_TRUE(showsPart("certError"));
    // Presses the page's real button instead of calling the bridge, which also covers the page's
    // own script up to the dialog.
    click(view(), "#certTrust");
    ASSERT_TRUE(waitUntil([&] { return model->serverConnection.m_trustCertificate; }));
    EXPECT_TRUE(model->serverConnection.m_resolvingAfterTrust);
    EXPECT_NE(lastRequestBody().find("trustCertificate"), std::string::npos);
}

TEST_F(TrayPagesTest, TheProxyPartSavesAndEnds) {
    // The stored settings hold a marker where the password would be. The test later checks that
    // saving sends no password at all when the user has not touched the field.
    agent->script(0, "/config/network/proxy",
                  {{200, "<obj class=\"ProxySettings\"><att id=\"configurationMode\"><val>none</val></att>"
                         "<att id=\"password\"><val>***DONTCHANGE***</val></att></obj>"}});
    agent->script(1, "/config/network/proxy", {{200, ""}});
    show(WYXModalInteractive::ProxyPage);
    ASSERT_TRUE(showsPart("proxy"));
    // The form is changed only after the page has asked for the stored settings, since an answer
    // that arrives later could overwrite the new values.
    ASSERT_TRUE(waitUntil([&] { return !webRequests(0, "/config/network/proxy").empty(); }));
    js(view(), "document.getElementById('proxyMode').value = 'manual';"
               "document.getElementById('proxyAddress').value = 'proxy.test';"
               "document.getElementById('proxyPort').value = '3128';");
    click(view(), "#proxySave");
    // Waiting for the end also guarantees that the put has reached the agent before its requests
    // are counted.
    ASSERT_TRUE(cleared());
    const auto puts = webRequests(1, "/config/network/proxy");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_NE(puts[0].body.find("manual"), std::string::npos) << puts[0].body;
    EXPECT_NE(puts[0].body.find("proxy.test"), std::string::npos);
    EXPECT_EQ(puts[0].body.find("password"), std::string::npos) << "an untouched password is kept";
}

// The agent runs backups by interval, in a window or by hand: the form's
// choices are saved as those modes and read back from them, the time as a
// clock shows it.
TEST_F(TrayPagesTest, TheSchedulePartSavesWhatTheAgentRunsAndReadsItBack) {
    const struct {
        const char* stored;    // the agent's schedule before
        const char* shown;     // the form's choice for it
        const char* choose;    // script that picks the new choice
        std::vector<std::string> saved;
    } cases[] = {
        {"<att id=\"mode\"><val>window</val></att><att id=\"window\"><obj><att id=\"start\"><val>07:30:00</val>"
         "</att></obj></att>",
         "daily 07:30",
         "document.getElementById('scheduleMode').value = 'daily';"
         "document.getElementById('scheduleHour').value = '21';"
         "document.getElementById('scheduleMinute').value = '05';",
         {"<val>window</val>", "<att id=\"start\"><val>21:05:00</val></att>"}},
        {"<att id=\"mode\"><val>interval</val></att><att id=\"interval\"><obj><att id=\"hours\"><val>1</val></att>"
         "<att id=\"minutes\"><val>0</val></att></obj></att>",
         "hourly 00:00", "document.getElementById('scheduleMode').value = 'hourly';",
         {"<val>interval</val>", "<att id=\"hours\"><val>1</val></att>", "<att id=\"minutes\"><val>0</val></att>"}},
        {"<att id=\"mode\"><val>never</val></att>", "never 00:00",
         "document.getElementById('scheduleMode').value = 'never';", {"<val>never</val>"}},
    };
    // Each row is a full round trip. A window starting at 07:30:00 shows as "daily 07:30";
    // choosing 21 and 05 must save the start 21:05:00. The other two modes have no start time, so
    // their clock shows 00:00.
    int changed = 0;
    QObject::connect(modal.get(), &WYXModalInteractive::scheduleInfoChangedSignal, [&] { ++changed; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        agent->script(0, "/config/cloudbackup",
                      {{200, std::string("<obj class=\"CloudBackupSettings\"><att id=\"scheduleTopic\">"
                                         "<obj class=\"BackupScheduleTopic\"><att id=\"schedule\"><obj>") +
                                 c.stored + "</obj></att></obj></att></obj>"}});
        agent->script(1, "/config/cloudbackup/scheduleTopic", {{200, ""}});
        // The agent's log grows over the rounds, so the checks compare with the counts from the
        // start of this round.
        const size_t before = webRequests(1, "/config/cloudbackup/scheduleTopic").size();
        const int changedBefore = changed;
        show(WYXModalInteractive::SchedulePage);
        // The save of the previous round closed the dialog, so it is opened again.
        modal->show();
        ASSERT_TRUE(showsPart("schedule"));
        // What the lists show, as a person reads them.
        const QString form = "(function (id) { var list = document.getElementById(id);"
                             "  return list.selectedIndex < 0 ? '' : list.options[list.selectedIndex].text; })";
        // Reads the chosen options' visible text, not their values, and gives an empty string when
        // nothing is selected, so the wait below can run while the lists are still empty.
        const QString formText = "document.getElementById('scheduleMode').value + ' ' + " + form +
                                 "('scheduleHour') + ':' + " + form + "('scheduleMinute')";
        // Waits until the stored schedule is shown. Choosing earlier would risk that the agent's
        // answer replaces the new choice.
        ASSERT_TRUE(waitUntil([&] { return js(view(), formText) == c.shown; }))
            << js(view(), formText).toStdString();
        js(view(), c.choose);
        click(view(), "#scheduleSave");
        ASSERT_TRUE(cleared()) << js(view(), "document.getElementById('scheduleState').textContent").toStdString();
        // Exactly one more signal for this save; a second one would make the receiver act twice.
        EXPECT_EQ(changed, changedBefore + 1);
        const auto puts = webRequests(1, "/config/cloudbackup/scheduleTopic");
        ASSERT_EQ(puts.size(), before + 1);
        // Each save marks the schedule as the client's own through overrideTemplate, whichever
        // mode was chosen.
        EXPECT_NE(puts.back().body.find("<att id=\"overrideTemplate\"><val>true</val></att>"), std::string::npos);
        for (const std::string& piece : c.saved)
            EXPECT_NE(puts.back().body.find(piece), std::string::npos) << piece << " in " << puts.back().body;
    }
}

// A folder entry of a backup set's tree, in the agent's XML.
std::string dirEntry(const std::string& name, bool included, const std::string& children = "") {
    // An entry without children leaves the attribute out instead of sending an empty list. Calls
    // are nested from the inside out to build a tree.
    return "<obj class=\"DirEntry\"><att id=\"name\"><val>" + name + "</val></att><att id=\"isIncluded\"><val>" +
           (included ? "true" : "false") + "</val></att>" +
           (children.empty() ? "" : "<att id=\"children\"><list>" + children + "</list></att>") + "</obj>";
}

// The entry of a list of data-set objects whose "name" is that text.
DataSet named(const DataSet& list, const std::string& name) {
    // The null data set is checked before the loop, as the argument may come from an attribute
    // that is missing.
    if (list == DataSet::NullDataSet) return DataSet::NullDataSet;
    // Entries without a name are skipped, and the first match is returned. If none matches, the
    // caller gets the null data set and can test for it.
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it)
        if (DataSet((*it).getAttributeNoThrow("name")) != DataSet::NullDataSet &&
            name == (*it).getAttributeNoThrow("name").value(""))
            return *it;
    return DataSet::NullDataSet;
}

bool included(const DataSet& entry) {
    // A missing entry or a missing attribute counts as not included.
    return entry != DataSet::NullDataSet && entry.getAttributeNoThrow("isIncluded").boolValue(false);
}

// The files part lists the folders the selection set includes, adds one
// from the folder dialog and has the agent's "add" select it by its
// absolute path; without a policy it first stores one with an empty set.
// A refusal of the agent stays on the page in its words.
TEST_F(TrayPagesTest, TheFilesPartHasTheAgentAddAFolderFromTheDialog) {
    const std::string kSet = "All File Types";
    // The tree is root, root, srv, cache, and just srv is included. The page has to list "/srv":
    // the two root levels do not show in the path, and the excluded cache is not listed.
    const std::string policy =
        "<obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
        "<obj class=\"BackupSet\"><att id=\"name\"><val>" + kSet + "</val></att>"
        "<att id=\"isEnabled\"><val>true</val></att><att id=\"directoryTree\">" +
        dirEntry("root", false, dirEntry("root", false, dirEntry("srv", true, dirEntry("cache", false)))) +
        "</att></obj></list></att></obj>";
    const auto settings = [](const std::string& members) {
        return "<obj class=\"CloudBackupSettings\">" + members + "</obj>";
    };
    const QString chosen = QString::fromStdString(folders.dir() / "My Documents");
    ASSERT_TRUE(QDir().mkpath(chosen));
    // The agent expects a path as "root" and the folder names with backslashes between them, so
    // /tmp/x/My Documents becomes root\\tmp\\x\\My Documents. SkipEmptyParts drops the empty piece
    // before the first slash.
    std::string rule = "root";
    for (const QString& name : chosen.split('/', Qt::SkipEmptyParts)) rule += "\\" + name.toStdString();
    // The refusal names the folder, so the test can tell the agent's own words from a general
    // message of the page.
    const std::string refusal = "<obj class=\"ErrorReport\"><att id=\"rc\"><val>1</val></att><att id=\"msg\"><val>" +
                                chosen.toStdString() + " lies outside /srv</val></att></obj>";
    const struct {
        const char* name;
        FakeAgentAnswer stored;
        QString listed;  // before the dialog
        bool makesPolicy;
        FakeAgentAnswer added;
    } cases[] = {
        {"a policy with the set", {200, settings("<att id=\"backupPolicy\">" + policy + "</att>")}, "/srv", false,
         {200, "<obj><att id=\"status\"><val>OK</val></att><att id=\"alert\"><val></val></att></obj>"}},
        {"no policy", {200, settings("")}, "", true,
         {200, "<obj><att id=\"status\"><val>OK</val></att><att id=\"alert\"><val></val></att></obj>"}},
        {"refused", {200, settings("<att id=\"backupPolicy\">" + policy + "</att>")}, "/srv", false, {500, refusal}},
    };
    int changed = 0;
    QObject::connect(modal.get(), &WYXModalInteractive::selectFoldersForBackupChangedSignal, [&] { ++changed; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round scripts its own stored settings, so no round depends on what the one before
        // has saved.
        agent->script(0, "/config/cloudbackup", {c.stored});
        agent->script(1, "/config/cloudbackup/backupPolicy", {{200, ""}});
        agent->script(3, "/config/backup/local", {c.added}, "add");
        const size_t putsBefore = webRequests(1, "/config/cloudbackup/backupPolicy").size();
        const size_t addsBefore = webRequests(3, "/config/backup/local").size();
        const size_t getsBefore = webRequests(0, "/config/cloudbackup").size();
        const int changedBefore = changed;
        // Opened as the wizard opens it: a save closes it.
        show(WYXModalInteractive::BackupFilesPage);
        modal->show();
        ASSERT_TRUE(showsPart("backupFiles"));
        // Waits for this round's read of the settings. Without a policy the expected list is
        // empty, which a page that has not loaded yet would show as well.
        ASSERT_TRUE(waitUntil([&] { return webRequests(0, "/config/cloudbackup").size() > getsBefore; }));
        const QString list = "document.getElementById('backupFolders').textContent";
        ASSERT_TRUE(waitUntil([&] { return js(view(), list) == c.listed; })) << js(view(), list).toStdString();
        // Arranged before the click, because the click opens the dialog and is blocked by it.
        ModalDriver::answerNext("Choose", [&](QWidget* widget) {
            if (auto* dialog = qobject_cast<QFileDialog*>(widget)) dialog->setDirectory(chosen);
        });
        click(view(), "#backupFilesAdd");
        // The folders' texts run together, so the list reads "/srv" directly followed by the
        // chosen path.
        ASSERT_TRUE(waitUntil([&] { return js(view(), list) == c.listed + chosen; })) << js(view(), list).toStdString();
        if (putsBefore == 0) screenshot("backupFiles-added");
        click(view(), "#backupFilesSave");
        // Waits for one more call than before this round; the body checked below is then the new
        // one.
        ASSERT_TRUE(waitUntil([&] { return webRequests(3, "/config/backup/local").size() == addsBefore + 1; }));
        const std::string added = webRequests(3, "/config/backup/local").back().body;
        EXPECT_NE(added.find("<att id=\"folders\"><list><val>" + rule + "</val></list></att>"), std::string::npos)
            << added;

        const auto puts = webRequests(1, "/config/cloudbackup/backupPolicy");
        // The policy is stored before the folder is added. Since the add has arrived, the put must
        // already be in the log, and no further wait is needed. With an existing policy there must
        // be none.
        ASSERT_EQ(puts.size(), putsBefore + (c.makesPolicy ? 1 : 0));
        if (c.makesPolicy) {
            const DataSet set = named(DataSet::fromXML(puts.back().body).getAttributeNoThrow("includeSets"), kSet);
            ASSERT_NE(set, DataSet::NullDataSet) << puts.back().body;
            const DataSet tree = set.getAttributeNoThrow("directoryTree");
            EXPECT_EQ(std::string(tree.getAttributeNoThrow("name").value("")), "root");
            // The new set starts with a root that is not included, so it selects nothing until the
            // agent has added the folder.
            EXPECT_FALSE(included(tree));
        }
        if (c.added.status == 200) {
            ASSERT_TRUE(cleared());
            EXPECT_EQ(changed, changedBefore + 1);
        } else {
            const QString state = "document.getElementById('backupFilesState').textContent";
            // A refusal gives no signal and does not close the dialog, so the test waits for the
            // page's status text instead.
            ASSERT_TRUE(waitUntil([&] { return !js(view(), state).isEmpty(); }));
            EXPECT_EQ(js(view(), state), chosen + " lies outside /srv");
            EXPECT_EQ(js(view(), "document.getElementById('backupFilesState').className"), "error");
            // The dialog stays open, so the user can read the reason and choose another folder.
            EXPECT_TRUE(modal->isOpened());
            screenshot("backupFiles-refused");
        }
    }
}

TEST_F(TrayPagesTest, TheRestorePartStartsTheRestoreAndMovesTheWizardOn) {
    agent->script(3, "/status/sync", {{200, "<val>ok</val>"}}, "restorestart");
    // With this state, finishing the page is passed on to the wizard, as the closing test above
    // checks through the bridge. Here the page's real button starts the chain.
    model->currentState = serviceControler::wyxStatReplacementRestoreChoose;
    show(WYXModalInteractive::RestorePage);
    ASSERT_TRUE(showsPart("restore"));
    click(view(), "#restoreStart");
    ASSERT_TRUE(waitUntil([&] { return !wizardWords.isEmpty(); }));
    EXPECT_EQ(wizardWords, QStringList({"backupSetup"}));
    EXPECT_FALSE(modal->isOpened());
    // The restore has to be started exactly once, not merely assumed by the wizard.
    ASSERT_EQ(webRequests(3, "/status/sync").size(), 1u);
}

// The portal's page behind a certificate of its own, and behind a proxy.
class PortalPageTest : public ModalInteractiveTest {
protected:
    // The one PEM file holds both the certificate and its private key. The certificate is loaded
    // first, so OpenSSL can compare the key with it. The caller owns the returned context.
    static SSL_CTX* serverContext(const std::string& pem) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, pem.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM);
        return ctx;
    }
    // Answers every request with the portal's page after reading its head.
    static void portalPage(SSL* ssl) {
        std::string head;
        char buffer[4096];
        // The head can arrive in several pieces, so the whole text collected so far is searched
        // and the blank line is found even when it is split between two reads. A closed or failed
        // connection ends the function without a reply.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return;
            head.append(buffer, static_cast<size_t>(n));
        }
        const std::string body = "<html><body>portal</body></html>";
        // The length is computed from the body, which is 32 bytes here, so the browser knows when
        // the page is complete.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
    // Makes a server whose certificate is its own issuer. The caller owns the server, while its
    // context stays in contexts, because the server is given just the raw pointer.
    std::unique_ptr<TLSTestServer> selfSignedPortal(const std::string& name) {
        certificates = std::make_unique<TestCertificates>(folders.dir() / "");
        TestCertificates::Server self;
        self.name = name;
        self.issuer = "self";
        contexts.push_back(serverContext(certificates->makeServer(self)));
        return std::make_unique<TLSTestServer>(contexts.back(), portalPage, true);
    }
    void TearDown() override {
        ModalInteractiveTest::TearDown();
        // The servers are local variables of the tests and are gone by now, so their contexts can
        // be freed.
        for (SSL_CTX* ctx : contexts) SSL_CTX_free(ctx);
    }
    std::unique_ptr<TestCertificates> certificates;
    std::vector<SSL_CTX*> contexts;
};

TEST_F(PortalPageTest, AnUntrustedCertificateIsAcceptedOrDeniedOnTheErrorPage) {
    model->currentState = serviceControler::wyxStatWebSsoActivation;
    auto portal = selfSignedPortal("portal-self");
    const QString address = "https://127.0.0.1:" + QString::number(portal->port()) + "/Portalia/activate?scheme=x";
    modal->show();
    modal->prepareWebkitPage(address, {830, 650});
    ASSERT_TRUE(showing(trayPage("ssoCertError")));
    // The certificate of the page's address is reported under the title that the error list uses
    // for a self-signed one.
    EXPECT_TRUE(js(view(), "qt_this.jsGetSsoCertErrors()").contains("Self Signed Certificate"));

    js(view(), "qt_this.jsClose('accept', '')");
    settle();
    // Accepting loads the address again that had failed, and this time it must go through with the
    // same certificate.
    ASSERT_TRUE(showing(address));
    // While a page is loading there may be no body yet, so the script tests for it first.
    ASSERT_TRUE(waitUntil([&] { return js(view(), "document.body ? document.body.textContent : ''") == "portal"; }));
    EXPECT_EQ(modal->network().trustedUrl.toString(), address);

    // Another server's certificate is not the accepted one.
    auto other = selfSignedPortal("portal-other");
    const QString otherAddress = "https://127.0.0.1:" + QString::number(other->port()) + "/Portalia/activate";
    // The second server differs in port and certificate from the accepted one, so the acceptance
    // must not cover it, and the error page is shown again.
    modal->prepareWebkitPage(otherAddress, {830, 650});
    ASSERT_TRUE(showing(trayPage("ssoCertError")));
    js(view(), "qt_this.jsClose('deny', '')");
    settle();
    EXPECT_FALSE(modal->isOpened());
    EXPECT_EQ(modal->page(), WYXModalInteractive::NoPage);
    // Denying also forgets the address that was accepted before.
    EXPECT_TRUE(modal->network().trustedUrl.isEmpty());
}

TEST_F(PortalPageTest, RemotePagesGoThroughTheAgentsProxyAndLocalPagesDoNot) {
    // Without the wrapper the proxy cannot resolve the made-up host name, so the test is skipped
    // and does not fail.
    if (!nsswrapper::usable()) GTEST_SKIP() << "tinyproxy finds portal.test through nss_wrapper";
    // This hosts file is handed to the proxy. That the page loads at all therefore already shows
    // that the proxy resolved the name.
    folders.dir().writeFile("proxy-hosts", "127.0.0.1 portal.test\n");
    TinyProxy proxy(folders.dir(), "ann", "proxysecret", folders.dir() / "proxy-hosts");
    // The password is given in its obscured form and has to be turned back into plain text, or the
    // proxy would refuse the login.
    modal->onProxyChangeResponse("127.0.0.1", QString::number(proxy.port()), "ann",
                                 QString::fromStdString(Password("proxysecret").getObscured()), "Manual");
    other.answer("/Portalia/activate", {200, {"Content-Type: text/html"}, "<html><body>through</body></html>"});
    const QString address = "http://portal.test:" + QString::number(other.port()) + "/Portalia/activate";
    modal->show();
    modal->prepareWebkitPage(address, {830, 650});
    ASSERT_TRUE(waitUntil([&] { return js(view(), "document.body ? document.body.textContent : ''") == "through"; }))
        << proxy.log();
    EXPECT_NE(proxy.log().find("portal.test"), std::string::npos) << proxy.log();

    show(WYXModalInteractive::SchedulePage);
    ASSERT_TRUE(showing(trayPage("schedule")));
    EXPECT_EQ(js(view(), "typeof qt_this"), "object");
    // The local page loaded, yet its host does not appear in the proxy's log, so the load went
    // direct.
    EXPECT_EQ(proxy.log().find("localhost"), std::string::npos) << proxy.log();

    // The agent's own word "manual" uses the proxy as well; "none" goes
    // direct, where the portal's name is unknown.
    modal->onProxyChangeResponse("127.0.0.1", QString::number(proxy.port()), "ann",
                                 QString::fromStdString(Password("proxysecret").getObscured()), "manual");
    // The length of the log serves as a measure: it grows when a request passes through the proxy
    // and stays the same when none does.
    const auto viaProxy = proxy.log().size();
    // Another text than before, so the wait cannot be satisfied by the page from the first load.
    other.answer("/Portalia/activate", {200, {"Content-Type: text/html"}, "<html><body>again</body></html>"});
    modal->prepareWebkitPage(address, {830, 650});
    ASSERT_TRUE(waitUntil([&] { return js(view(), "document.body ? document.body.textContent : ''") == "again"; }))
        << proxy.log();
    EXPECT_GT(proxy.log().size(), viaProxy) << proxy.log();

    modal->onProxyChangeResponse("127.0.0.1", QString::number(proxy.port()), "ann", "", "none");
    const auto before = proxy.log().size();
    modal->prepareWebkitPage(address, {830, 650});
    // The load fails because the name is unknown outside the proxy, and the unchanged log shows
    // that the proxy was not asked.
    ASSERT_TRUE(showing(trayPage("ssoConnectionError")));
    EXPECT_EQ(proxy.log().size(), before) << proxy.log();
}

// The web sign-in against the test portal's web application: its activate
// page sends the browser to the sign-in's callback scheme with the code.
class PortalWebSignInTest : public ModalInteractiveTest {
protected:
    // The portal member already exists when this runs, as members are built with the fixture, so
    // its CA file can be read here.
    void SetUp() override {
        ModalInteractiveTest::SetUp();
        // The test CA is one the process trusts, as a portal's real
        // authority is.
        saved = QSslConfiguration::defaultConfiguration();
        // Changes are made to a copy, and the saved configuration stays as it was for TearDown().
        QSslConfiguration trusting = saved;
        // The test CA is added to the authorities already configured; it does not replace them.
        trusting.setCaCertificates(trusting.caCertificates() +
                                   QSslCertificate::fromPath(QString::fromStdString(portal.caFile())));
        // The default applies to the whole process, so it reaches the web view's connections
        // without passing it in, and for the same reason it has to be put back after each test.
        QSslConfiguration::setDefaultConfiguration(trusting);
        model->currentState = serviceControler::wyxStatWebSsoActivation;
        model->serverConnection.m_mode = 1;
        model->serverConnection.m_server = "localhost";
    }
    void TearDown() override {
        QSslConfiguration::setDefaultConfiguration(saved);
        ModalInteractiveTest::TearDown();
    }
    // A web listener for localhost under that issuer ("ca" or "self"),
    // which the portal page's address then names.
    void listen(const std::string& issuer) {
        // The issuer decides the outcome: a certificate from the test CA is accepted because of
        // the changed default, and a self-signed one is not. The name, such as "web-ca",
        // identifies both the listener and its certificate.
        TestCertificates::Server server;
        server.name = "web-" + issuer;
        server.issuer = issuer;
        const JsonValue answer =
            portal.command({{"cmd", "web_listen"}, {"name", server.name},
                            {"pem", portal.certificates().makeServer(server)}});
        // The portal reports the port it listens on. The dialog builds the address from this
        // setting, so listen() has to run before the sign-in page is opened.
        Paths::setOverride(PathId::PortalWebPort, std::to_string(answer["port"].asInt()));
    }
    void activate(const JsonValue::Object& behaviour) {
        // The argument is const, so the command and the route are added to a copy: {code: ABC}
        // becomes {code: ABC, cmd: web_route, route: activate}.
        JsonValue::Object message = behaviour;
        message["cmd"] = "web_route";
        message["route"] = "activate";
        portal.command(message);
    }
    // Asks the portal anew at each call, so a result taken earlier does not grow.
    std::vector<JsonValue> activations() { return portal.log({{"kind", "web"}, {"route", "activate"}}); }

    TestPortal portal;
    // This hides the base fixture's list of the same name; within this fixture, saved means the
    // SSL configuration.
    QSslConfiguration saved;
};

TEST_F(PortalWebSignInTest, TheActivatePageSignsInWithTheScriptedCode) {
    listen("ca");
    // The code contains a space and a plus sign. Both change their look in a query, so the test
    // fails if one is decoded wrongly, for example if the plus turns into a space.
    activate({{"code", "AB C+1"}});
    modal->show();
    show(WYXModalInteractive::PortalSignInPage);
    // Opening the page creates the scheme, so it can be read only now. It is compared below with
    // the one the portal has received.
    const QString scheme = model->serverConnection.m_webSignInState;
    ASSERT_TRUE(waitUntil([&] { return lastRequestBody().find("attachServer") != std::string::npos; }))
        << log().toStdString();
    EXPECT_EQ(model->serverConnection.m_activationCode, "AB C+1");
    EXPECT_NE(lastRequestBody().find("AB C+1"), std::string::npos) << lastRequestBody();
    const std::vector<JsonValue> seen = activations();
    // Exactly one visit: the dialog must not load the page a second time while it handles the
    // redirect.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["scheme"].asString(), scheme.toStdString());
    EXPECT_EQ(seen[0]["status"].asInt(), 302);
    EXPECT_TRUE(modal->webPage()->getCookieJarInstance()->allCookies().isEmpty());
}

TEST_F(PortalWebSignInTest, ASelfSignedPortalShowsTheCertificateErrorsAndSignsNothingIn) {
    listen("self");
    activate({{"code", "ABC"}});
    modal->show();
    show(WYXModalInteractive::PortalSignInPage);
    ASSERT_TRUE(showing(trayPage("ssoCertError")));
    EXPECT_TRUE(js(view(), "qt_this.jsGetSsoCertErrors()").contains("Self Signed Certificate"));
    // The TLS connection is refused before any request is sent, so the portal has no activation in
    // its log even though a code was ready.
    EXPECT_TRUE(activations().empty());
    EXPECT_EQ(lastRequestBody().find("attachServer"), std::string::npos);
}

TEST_F(PortalWebSignInTest, ADroppedActivatePageShowsTheConnectionErrors) {
    listen("ca");
    activate({{"code", "ABC"}, {"drop", "before"}});
    modal->show();
    show(WYXModalInteractive::PortalSignInPage);
    ASSERT_TRUE(showing(trayPage("ssoConnectionError")));
    EXPECT_FALSE(js(view(), "qt_this.jsGetSsoConnectionErrors()").isEmpty());
    // The portal did receive the request before the connection was dropped. The error therefore
    // comes from a lost answer and not from a server that could not be reached.
    EXPECT_FALSE(activations().empty());
    EXPECT_EQ(lastRequestBody().find("attachServer"), std::string::npos);
}

}  // namespace
