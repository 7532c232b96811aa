// The wizard's choice of page and modals by state, and its window's life.
#include "tests/UNIX_GUI/WizardFixture.h"

#include <QGraphicsOpacityEffect>

#include <string>

namespace {

using Page = WYXModalInteractive::Page;

// In these tests enter() takes the new state first and the one before it second; equal values
// stand for a refresh without a change.
class WizardPagesTest : public WizardFixture {};

// Each row is one state change with the page, modals and mask it must give. State 21 from 20 opens
// the passphrase page, but not while the wizard is hidden, nor when 21 follows 21. State 3 leads
// to pageChooseServer in mode 0 and to pageSignin in mode 2. State 7 shows pageChooseServer, or
// pageReAuthenticationRequired when re-authentication is on.
TEST_F(WizardPagesTest, TheStateSelectsThePageAndTheModals) {
    const struct {
        int state;
        int previous;
        bool visible;
        int mode;
        // Moves state 6 from pageSignin to pageReplacementActivating; the loading text stays the
        // same.
        bool replacementOffered;
        bool reAuthentication;
        const char* page;
        Page modalPage;  // NoPage: none set
        bool modalOpened;
        const char* loading;  // empty: the loading modal stays closed
    } cases[] = {
        {4, 3, true, 3, false, false, "pageSignin", Page::NoPage, false, ""},
        {5, 4, true, 3, false, false, "pageSignin", Page::NoPage, false, "Signing in"},
        {6, 5, true, 3, false, false, "pageSignin", Page::NoPage, false, "Connecting to server"},
        {8, 6, true, 3, false, false, "pageSignin", Page::NoPage, false, "Authenticating"},
        {11, 5, true, 3, false, false, "pageSignin", Page::NoPage, false, "Resolving server"},
        {22, 12, true, 3, false, false, "pageSignin", Page::NoPage, false, "Attaching folder"},
        {6, 5, true, 3, true, false, "pageReplacementActivating", Page::NoPage, false, "Connecting to server"},
        {23, 5, true, 3, false, false, "pageReplacementActivating", Page::NoPage, false, ""},
        {24, 23, true, 3, false, false, "pageReplacementActivating", Page::PassphraseRequiredPage, true, ""},
        {19, 12, true, 0, false, false, "pageWelcome", Page::NoPage, false, ""},
        {20, 19, true, 0, false, false, "pageBackupSetup", Page::NoPage, false, ""},
        {21, 20, true, 0, false, false, "pageBackupSetup", Page::PassphraseRequiredPage, true, ""},
        {21, 20, false, 0, false, false, "pageBackupSetup", Page::NoPage, false, ""},
        {21, 21, true, 0, false, false, "pageBackupSetup", Page::NoPage, false, ""},
        {25, 12, true, 0, false, false, "pageBeforeRestore", Page::RestorePage, false, ""},
        {25, 12, false, 0, false, false, "pageBeforeRestore", Page::RestorePage, false, ""},
        {26, 25, true, 0, false, false, "pageBeforeRestore", Page::RestorePage, true, ""},
        {3, 0, true, 0, false, false, "pageChooseServer", Page::NoPage, false, ""},
        {3, 0, true, 2, false, false, "pageSignin", Page::NoPage, false, ""},
        {7, 3, true, 0, false, false, "pageChooseServer", Page::NoPage, false, "Identifying Server"},
        {7, 3, false, 0, false, false, "pageChooseServer", Page::NoPage, false, ""},
        {29, 3, true, 0, false, true, "pageReAuthenticationRequired", Page::NoPage, false, ""},
        {7, 29, true, 0, false, true, "pageReAuthenticationRequired", Page::NoPage, false, "Identifying Server"},
        {28, 7, true, 0, false, false, "pageChooseServer", Page::CertificateErrorPage, true, ""},
        {27, 5, true, 0, false, false, "pageChooseServer", Page::CertificateErrorPage, true, ""},
        {0, 3, true, 0, false, false, "page", Page::NoPage, false, ""},
        {1, 3, true, 0, false, false, "page", Page::NoPage, false, ""},
        {2, 3, true, 0, false, false, "page", Page::NoPage, false, ""},
        {12, 6, true, 0, false, false, "page", Page::NoPage, false, ""},
        {15, 12, true, 0, false, false, "page", Page::NoPage, false, ""},
        {16, 12, true, 0, false, false, "page", Page::NoPage, false, ""},
        {17, 12, true, 0, false, false, "page", Page::NoPage, false, ""},
        {18, 12, true, 0, false, false, "page", Page::NoPage, false, ""},
        {31, 12, true, 0, false, false, "page", Page::NoPage, false, ""},
    };
    for (const auto& c : cases) {
        const std::string where = "state " + std::to_string(c.state) + " from " + std::to_string(c.previous) +
                                  (c.visible ? " shown" : " hidden") + " mode " + std::to_string(c.mode);
        // A new wizard for each row, so no page or open modal is carried over from the row before.
        // The new one is built before the old one is destroyed, so for a moment both hang on the
        // same model.
        wizard = std::make_unique<WYXWizard>(&parent, model.get(), &settings);
        // The model is shared by all rows, so every field a row depends on is written again, after
        // init() so that the row's values are the ones that stand.
        model->serverConnection.init();
        model->serverConnection.m_mode = c.mode;
        model->serverConnection.m_server = "127.0.0.1";
        model->serverConnection.m_replacementOffered = c.replacementOffered;
        model->params["IsReAuthenticationRequiredMode"] = c.reAuthentication ? "true" : "false";
        // Visibility is settled before the state change, since a hidden wizard must not open a
        // modal on it.
        wizard->setVisible(c.visible);
        enter(static_cast<S::WYXStat>(c.state), static_cast<S::WYXStat>(c.previous));

        EXPECT_EQ(page(), c.page) << where;
        EXPECT_EQ(wizard->currentPageIndex(), ui().stackedMain->currentIndex()) << where;
        // The page that is set and whether the modal is open are separate facts: state 25 sets
        // RestorePage and leaves it closed, state 26 opens it.
        EXPECT_EQ(wizard->interactiveModal().page(), c.modalPage) << where;
        EXPECT_EQ(wizard->interactiveModal().isOpened(), c.modalOpened) << where;
        // Looks at the first character: an empty text means that no loading modal is expected.
        EXPECT_EQ(wizard->loadingModal().isOpened(), *c.loading != 0) << where;
        if (*c.loading) {
            EXPECT_EQ(loadingText(), c.loading) << where;
        }
        // The mask lies over the page exactly while one of the two modals is open. In the hidden
        // rows no modal is open, so they expect no mask either.
        EXPECT_EQ(ui().widgetMask->isVisible(), c.modalOpened || *c.loading) << where;
    }
}

TEST_F(WizardPagesTest, LeavingTheWebSignInForConnectingSwapsTheModals) {
    model->serverConnection.m_mode = 1;
    model->serverConnection.m_server = "127.0.0.1";
    wizard->show();
    enter(S::wyxStatWebSsoActivation, S::wyxStatIdetifyingServer);
    ASSERT_TRUE(wizard->interactiveModal().isOpened());
    EXPECT_EQ(wizard->interactiveModal().page(), Page::PortalSignInPage);

    // Only one modal is up at a time: a state with a loading text closes the interactive modal
    // before the user goes on waiting.
    enter(S::wyxStatConnecting, S::wyxStatWebSsoActivation);
    EXPECT_FALSE(wizard->interactiveModal().isOpened());
    EXPECT_TRUE(wizard->loadingModal().isOpened());
    EXPECT_EQ(loadingText(), "Connecting to server");

    enter(S::wyxStatCredentials, S::wyxStatConnecting);
    EXPECT_FALSE(wizard->loadingModal().isOpened());
    EXPECT_EQ(page(), "pageSignin");
    EXPECT_FALSE(ui().widgetMask->isVisible());
}

TEST_F(WizardPagesTest, AnUnchangedStateTouchesNoModal) {
    wizard->show();
    enter(S::wyxStatPassphraseRequired, S::wyxStatBackupSetup);
    ASSERT_TRUE(wizard->interactiveModal().isOpened());
    // Closed by hand, so that a refresh with the same state would show up as a modal that opens
    // again.
    wizard->interactiveModal().close();
    enter(S::wyxStatPassphraseRequired, S::wyxStatPassphraseRequired);
    EXPECT_FALSE(wizard->interactiveModal().isOpened());

    // A page a button opened stays over a state change that is no loading.
    wizard->on_pushButtonSchedule_clicked();
    enter(S::wyxStatBackupSetup, S::wyxStatPassphraseRequired);
    EXPECT_TRUE(wizard->interactiveModal().isOpened());
    EXPECT_EQ(wizard->interactiveModal().page(), Page::SchedulePage);
    // This state has a loading text, so it does replace the page the button opened.
    enter(S::wyxStatAttachingFolder, S::wyxStatBackupSetup);
    EXPECT_FALSE(wizard->interactiveModal().isOpened());
    EXPECT_TRUE(wizard->loadingModal().isOpened());
}

TEST_F(WizardPagesTest, TheMaskFollowsTheOpenedModalsAcrossHidingAndShowing) {
    wizard->show();
    EXPECT_FALSE(ui().widgetMask->isVisible());
    // The cast gives null when the mask has no effect or one of another kind, so the assertion has
    // to come before opacity() is read.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(ui().widgetMask->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);

    enter(S::wyxStatSigningin, S::wyxStatCredentials);
    EXPECT_TRUE(ui().widgetMask->isVisible());
    wizard->hide();
    // isOpened() is the wizard's lasting intent and isVisible() what is on the screen. Hiding the
    // wizard changes only the second, which lets show() bring the modal back.
    EXPECT_FALSE(wizard->loadingModal().isVisible());
    EXPECT_TRUE(wizard->loadingModal().isOpened());
    wizard->show();
    EXPECT_TRUE(wizard->loadingModal().isVisible());
    EXPECT_TRUE(ui().widgetMask->isVisible());

    // Hidden, a state change closes the loading modal and opens nothing;
    // showing again brings back only what is still opened.
    wizard->hide();
    enter(S::wyxStatPassphraseRequired, S::wyxStatSigningin);
    EXPECT_FALSE(wizard->loadingModal().isOpened());
    EXPECT_FALSE(wizard->interactiveModal().isOpened());
    wizard->show();
    EXPECT_FALSE(wizard->interactiveModal().isVisible());
    EXPECT_FALSE(ui().widgetMask->isVisible());
}

// State 3 shows the wizard in mode 0 but not in mode 2, and state 29 does not show it even in mode
// 0. The wizard counts as current in either case.
TEST_F(WizardPagesTest, BecomingCurrentShowsTheWizardUnlessTheUserMustOpenIt) {
    const struct {
        int state;
        int mode;
        bool shows;
    } cases[] = {{3, 0, true}, {4, 3, true}, {29, 0, false}, {3, 2, false}, {5, 2, false}};
    for (const auto& c : cases) {
        wizard = std::make_unique<WYXWizard>(&parent, model.get(), &settings);
        // The state is written directly, without enter(), so that setCurrent() alone decides
        // whether the window appears.
        model->currentState = static_cast<S::WYXStat>(c.state);
        model->serverConnection.m_mode = c.mode;
        wizard->setCurrent(true);
        EXPECT_EQ(wizard->isVisible(), c.shows) << c.state << " mode " << c.mode;
        EXPECT_TRUE(wizard->isCurrent());
        // With the wizard hidden but still current, a second setCurrent(true) is no change and
        // must leave it hidden.
        wizard->hide();
        // Only a change to current shows it.
        wizard->setCurrent(true);
        EXPECT_FALSE(wizard->isVisible());
    }
}

// The status label serves as the marker here: entering a page clears it, while a refresh on the
// same page keeps it.
TEST_F(WizardPagesTest, FinishingForgetsThePageSoTheNextRefreshEntersItAnew) {
    model->serverConnection.m_mode = 3;
    enter(S::wyxStatCredentials, S::wyxStatNotAttached);
    wizard->on_pushButtonSignin_clicked();
    EXPECT_EQ(statusOf(ui().labelSigninStatus), "Username field is empty");
    enter(S::wyxStatCredentials, S::wyxStatCredentials);
    EXPECT_EQ(statusOf(ui().labelSigninStatus), "Username field is empty");

    wizard->finish();
    // With -1 remembered, the next refresh finds a different page even though the state is the
    // same, and so clears the old error.
    EXPECT_EQ(wizard->currentPageIndex(), -1);
    EXPECT_FALSE(wizard->isVisible());
    enter(S::wyxStatCredentials, S::wyxStatCredentials);
    EXPECT_EQ(statusOf(ui().labelSigninStatus), "");
}

// No state change is sent: show() by itself has to read the model's state and open the loading
// modal.
TEST_F(WizardPagesTest, ShowingDuringAReAuthenticationCheckPutsUpTheLoadingModal) {
    model->params["IsReAuthenticationRequiredMode"] = "true";
    model->currentState = S::wyxStatIdetifyingServer;
    wizard->show();
    EXPECT_TRUE(wizard->loadingModal().isOpened());
    EXPECT_EQ(loadingText(), "Identifying Server");
    EXPECT_TRUE(ui().widgetMask->isVisible());
}

TEST_F(WizardPagesTest, SignOutAndProxyChangesPassThrough) {
    int proxyRequests = 0;
    // The lambda runs directly inside the signal's emission, so the count is up to date as soon as
    // updateProxyConfiguration() returns.
    QObject::connect(model.get(), &serviceControler::getProxyRequestSignal, [&] { ++proxyRequests; });
    frameFollows = false;
    wizard->signoutWyx();
    EXPECT_EQ(stateRefreshes, 1);
    wizard->updateProxyConfiguration();
    EXPECT_EQ(proxyRequests, 1);
}

TEST_F(WizardPagesTest, TheConstructionGivesClassesAndHidesTheCloseButton) {
    EXPECT_FALSE(wizard->isVisible());
    // isHidden() tells that the button itself was hidden; isVisible() would be false for every
    // child of a window not yet shown.
    EXPECT_TRUE(ui().pushButtonWizardClose->isHidden());
    // A dynamic property that style sheet selectors can match, so a changed value would lose the
    // widget its styling without any error.
    EXPECT_EQ(ui().pushButtonWizardClose->property("class").toString(), "closeButton");
    EXPECT_EQ(ui().pushButtonSetupBackup->property("class").toString(), "next");
    EXPECT_EQ(ui().labelRightClickBrand->property("class").toString(), "labelRightClickMenu");
    EXPECT_TRUE(wizard->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(wizard->windowFlags().testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(wizard->interactiveModal().isModal());
    EXPECT_FALSE(wizard->reAuthenticationTimer().isActive());
    EXPECT_TRUE(wizard->reAuthenticationTimer().isSingleShot());
    // The stacked widget already stands at index 0, but the wizard remembers no page, so the first
    // refresh counts as entering one.
    EXPECT_EQ(wizard->currentPageIndex(), -1);
}

}  // namespace
