// The question and alert boxes: the page each type shows, the code each
// button gives the modal run, and how the box sits on the desktop.
#include "UNIX_GUI/shellExt/commands/WYXMessage.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <QKeyEvent>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Builds message boxes and checks the exit code of each way to close them, the page and style
// classes chosen by type, and the window's flags and size. The tests of exit codes go through
// runWith, which acts from inside the modal loop, while the page test only constructs boxes and
// never runs them. SetUp prepares the application first, since Qt widgets cannot be created
// without one.
class QuestionBoxTest : public ::testing::Test {
protected:
    void SetUp() override { ensureTrayTestApp(); }
};

// Runs the box modally and acts on it from inside its loop.
int runWith(WYXMessage& box, std::function<void()> act) {
    // Must be queued before exec, which blocks until the box closes; the timer then fires inside
    // the box's own loop. Capturing act by reference works because this function does not return
    // before exec does.
    QTimer::singleShot(0, &box, [&] {
        if (!waitUntil([&] { return box.isVisible(); })) return;
        act();
    });
    return box.exec();
}

TEST_F(QuestionBoxTest, EachButtonClosesWithItsCode) {
    // Pointers to members of the generated form class let one loop pick a different button in each
    // fresh box. Code 0 is shared by the close button and the alert's Cancel, so callers cannot
    // tell those two apart.
    const struct {
        WYXMessage::WyxMessageType type;
        QPushButton* Ui_WYXMessage::*button;
        int code;
    } cases[] = {
        {WYXMessage::CloudFolderEnableAccess, &Ui_WYXMessage::pushButtonSyncOk, 1},
        {WYXMessage::CloudFolderEnableAccess, &Ui_WYXMessage::pushButtonMessageClose, 0},
        {WYXMessage::StopSyncingQuestion, &Ui_WYXMessage::pushButtonYesStopSyncingQuestion, 2},
        {WYXMessage::StopSyncingQuestion, &Ui_WYXMessage::pushButtonNoQuestion, 3},
        {WYXMessage::StopSyncingQuestion, &Ui_WYXMessage::pushButtonMessageClose, 0},
        {WYXMessage::StopSyncingAlert, &Ui_WYXMessage::pushButtonTryAgainAlert, 4},
        {WYXMessage::StopSyncingAlert, &Ui_WYXMessage::pushButtonCancelAlert, 0},
    };
    for (const auto& c : cases) {
        WYXMessage box(c.type, nullptr);
        QPushButton* button = box.form()->*c.button;
        EXPECT_EQ(runWith(box, [&] { button->click(); }), c.code) << button->objectName().toStdString();
        EXPECT_FALSE(box.isVisible());
    }
}

TEST_F(QuestionBoxTest, EscapeGivesZero) {
    WYXMessage box(WYXMessage::StopSyncingQuestion, nullptr);
    EXPECT_EQ(runWith(box,
                      [&] {
                          QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                          // Delivered synchronously and straight to the box, so the test does not
                          // depend on keyboard focus, and the event can live on the stack.
                          QApplication::sendEvent(&box, &escape);
                      }),
              0);
}

TEST_F(QuestionBoxTest, TheTypeChoosesThePageAndItsClasses) {
    const struct {
        int type;
        const char* page;
        const char* classed;
        const char* cls;
    } cases[] = {
        {0, "pageCloudFolderEnableAccess", "labelNotYetSynced", "labelNotYetSynced"},
        {1, "pageStopSyncingQuestion", "pushButtonYesStopSyncingQuestion", "white_button"},
        {2, "pageStopSyncingAlert", "labelTitle2Alert", "labelMSGAlertTitle"},
        {5, "pageCloudFolderEnableAccess", "labelNotYetSynced", ""},
    };
    for (const auto& c : cases) {
        QWidget parent;
        WYXMessage box(static_cast<WYXMessage::WyxMessageType>(c.type), &parent);
        EXPECT_EQ(box.form()->stackedWidget->currentWidget()->objectName(), c.page) << c.type;
        // An unset property also converts to an empty string, so this alone cannot tell unset from
        // empty for type 5; the isValid checks after the loop do that for two other widgets.
        EXPECT_EQ(box.findChild<QWidget*>(c.classed)->property("class").toString(), c.cls) << c.type;
        EXPECT_EQ(box.form()->pushButtonMessageClose->property("class").toString(), "PopupDownloadCloseButton");
        // A parent was passed in, yet the box must end up without one.
        EXPECT_EQ(box.parentWidget(), nullptr);
        // Compares the whole value, so a flag added or lost fails the test.
        EXPECT_EQ(int(box.windowFlags()), 0x4080B);
        EXPECT_TRUE(box.testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_EQ(box.size(), QSize(530, 225));
        EXPECT_EQ(box.windowTitle(), "Access to cloud folder");
    }
    WYXMessage other(static_cast<WYXMessage::WyxMessageType>(5), nullptr);
    for (const char* name : {"pushButtonSyncOk", "frameCloudFolderEnableAccessPic"})
        EXPECT_FALSE(other.findChild<QWidget*>(name)->property("class").isValid()) << name;
}

}  // namespace
