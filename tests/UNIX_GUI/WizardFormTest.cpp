/*
 * Checks the form built by setupUi on its own, without the wizard's logic. A plain dialog carries
 * the form and the slots it expects, and each slot only raises a counter under its own name, so a
 * test can drive a widget and read back which slots ran. The tests look at layout, page order and
 * start state first, then at the signal connections, and last at what a second retranslateUi call
 * changes. The dialog declares Q_OBJECT inside this source file, which is why the generated moc
 * file is included at the end.
 */
#include "UNIX_GUI/wizard/Ui_WYXWizard.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QKeyEvent>
#include <QMap>

#include <memory>

namespace {

// A window with the wizard's 22 form slots, each counting its calls.
class CountingWizard : public QDialog {
    Q_OBJECT
public:
    // No connect call stands in this class, so the connections the tests find come from setupUi.
    // It pairs slots with widgets by names of the form on, object name, signal name; renaming a
    // slot or a widget breaks the pair without a compile error.
    CountingWizard() { form.setupUi(this); }
    Ui_WYXWizard form;
    QMap<QString, int> calls;
    // Adds up all counters, including the extra "checked" one, so a total of 1 proves that one
    // slot ran once and nothing else did.
    int total() const {
        int sum = 0;
        for (int n : calls) sum += n;
        return sum;
    }

public slots:
    void on_pushButtonWizardClose_clicked() { ++calls["on_pushButtonWizardClose_clicked"]; }
    void on_lineEditChooseServer_returnPressed() { ++calls["on_lineEditChooseServer_returnPressed"]; }
    // A button that is not checkable sends false with clicked. The "checked" key therefore appears
    // only if the button has become checkable and is switched on.
    void on_pushButtonChooseServer_clicked(bool checked) {
        ++calls["on_pushButtonChooseServer_clicked"];
        if (checked) ++calls["checked"];
    }
    void on_pushButtonChooseServerAdvanced_clicked() { ++calls["on_pushButtonChooseServerAdvanced_clicked"]; }
    void on_lineEditSigninUsername_returnPressed() { ++calls["on_lineEditSigninUsername_returnPressed"]; }
    void on_lineEditSigninPassword_returnPressed() { ++calls["on_lineEditSigninPassword_returnPressed"]; }
    // The signal carries the old and the new position; a slot may take fewer arguments than its
    // signal and still be connected.
    void on_lineEditSigninUsername_cursorPositionChanged() {
        ++calls["on_lineEditSigninUsername_cursorPositionChanged"];
    }
    void on_lineEditSigninPassword_cursorPositionChanged() {
        ++calls["on_lineEditSigninPassword_cursorPositionChanged"];
    }
    void on_pushButtonSignin_clicked() { ++calls["on_pushButtonSignin_clicked"]; }
    void on_pushButtonSigninBack_clicked() { ++calls["on_pushButtonSigninBack_clicked"]; }
    void on_pushButtonWelcomNext_clicked() { ++calls["on_pushButtonWelcomNext_clicked"]; }
    void on_pushButtonSelectFolders_clicked() { ++calls["on_pushButtonSelectFolders_clicked"]; }
    void on_pushButtonSchedule_clicked() { ++calls["on_pushButtonSchedule_clicked"]; }
    void on_pushButtonEncryption_clicked() { ++calls["on_pushButtonEncryption_clicked"]; }
    void on_pushButtonSetupBackup_clicked() { ++calls["on_pushButtonSetupBackup_clicked"]; }
    void on_radioNewComputer_clicked() { ++calls["on_radioNewComputer_clicked"]; }
    void on_radioReplaceComputer_clicked() { ++calls["on_radioReplaceComputer_clicked"]; }
    void on_pushButtonActivatingContinue_clicked() { ++calls["on_pushButtonActivatingContinue_clicked"]; }
    void on_pushButtonNotNow_clicked() { ++calls["on_pushButtonNotNow_clicked"]; }
    void on_pushButtonSkipRestore_clicked() { ++calls["on_pushButtonSkipRestore_clicked"]; }
    void on_pushButtonContinueToRestore_clicked() { ++calls["on_pushButtonContinueToRestore_clicked"]; }
    void on_pushButtonReAuthenticationRequiredRetry_clicked() {
        ++calls["on_pushButtonReAuthenticationRequiredRetry_clicked"];
    }
};

class WizardFormTest : public ::testing::Test {
protected:
    // Delivers the key press straight to the widget and returns after it is handled, so the
    // counters can be read at once and keyboard focus does not matter.
    void pressReturn(QWidget* target) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    }
    TrayTestFolders folders;
    // Members are initialised in the order they are declared: form refers into the wizard, so it
    // has to stay below it. Putting another wizard into the pointer would leave form dangling.
    std::unique_ptr<CountingWizard> wizard = std::make_unique<CountingWizard>();
    Ui_WYXWizard& form = wizard->form;
};

TEST_F(WizardFormTest, TheWindowIsFixedAtItsSizeWithTheCloseButtonOnTopAndTheMaskBelow) {
    EXPECT_EQ(wizard->objectName(), "WYXWizard");
    EXPECT_EQ(wizard->size(), QSize(650, 500));
    EXPECT_EQ(wizard->minimumSize(), QSize(650, 500));
    EXPECT_EQ(wizard->maximumSize(), QSize(650, 500));
    EXPECT_EQ(wizard->windowTitle(), "");
    // Qt keeps sibling widgets in stacking order, the lowest first, so the list of children also
    // tells what covers what. Children that are not widgets are left out.
    const QObjectList children = wizard->children();
    QStringList order;
    for (QObject* child : children)
        if (child->isWidgetType()) order << child->objectName();
    EXPECT_EQ(order, QStringList({"widgetMask", "stackedMain", "pushButtonWizardClose"}));
    EXPECT_EQ(form.widgetMask->styleSheet(), "background-color:black;\nopacity:0.4;\n");
    EXPECT_EQ(form.pushButtonWizardClose->geometry(), QRect(634, 5, 10, 10));
}

TEST_F(WizardFormTest, EachIndexHoldsItsPageAndTheFirstIsCurrent) {
    const char* pages[] = {"page",          "pageChooseServer",          "pageSignin",        "pageWelcome",
                           "pageBackupSetup", "pageReplacementActivating", "pageBeforeRestore",
                           "pageReAuthenticationRequired"};
    // Stops the test on a wrong count, because widget(i) returns null beyond the last page and the
    // loop dereferences it.
    ASSERT_EQ(form.stackedMain->count(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(form.stackedMain->widget(i)->objectName(), pages[i]) << i;
    EXPECT_EQ(form.stackedMain->currentIndex(), 0);
    EXPECT_EQ(form.stackedMain->widget(0)->children().size(), 0);
    // Each member is the widget of its own name.
    EXPECT_EQ(wizard->findChild<QLineEdit*>("lineEditSigninPassword"), form.lineEditSigninPassword);
    EXPECT_EQ(wizard->findChild<QLabel*>("labelWelcomHeader"), form.labelWelcomHeader);
    EXPECT_EQ(wizard->findChild<QFrame*>("frameWelcomInstructions"), form.frameWelcomInstructions);
    EXPECT_EQ(form.labelReAuthenticationRequiredErrorStatus->font().pointSize(), 10);
    EXPECT_EQ(form.frameWelcomeBackup->layoutDirection(), Qt::LeftToRight);
}

TEST_F(WizardFormTest, TheStartStateHasNoChoiceAndTheDependentControlsDisabled) {
    EXPECT_FALSE(form.cmbReplaceWithComputer->isEnabled());
    EXPECT_EQ(form.cmbReplaceWithComputer->count(), 0);
    EXPECT_FALSE(form.pushButtonActivatingContinue->isEnabled());
    EXPECT_FALSE(form.pushButtonContinueToRestore->isEnabled());
    EXPECT_FALSE(form.radioNewComputer->isChecked());
    EXPECT_FALSE(form.radioReplaceComputer->isChecked());
    EXPECT_EQ(form.lineEditSigninPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.lineEditChooseServer->placeholderText(), "Enter Server Address");
    // QDialog turns Return into a click on its default button. With no default button and no
    // button taking focus, Return in a line edit cannot press one as well.
    for (QPushButton* button : wizard->findChildren<QPushButton*>()) {
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->objectName().toStdString();
        EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString();
    }
    // Clicking one radio button after the other shows that they exclude each other: the second
    // click must clear the first.
    form.radioNewComputer->click();
    form.radioReplaceComputer->click();
    EXPECT_FALSE(form.radioNewComputer->isChecked());
    EXPECT_TRUE(form.radioReplaceComputer->isChecked());
}

TEST_F(WizardFormTest, EveryFormSlotIsConnectedToItsWidget) {
    for (QPushButton* button : wizard->findChildren<QPushButton*>()) {
        // click() does nothing on a disabled button, and two of them, pushButtonActivatingContinue
        // and pushButtonContinueToRestore, start disabled.
        button->setEnabled(true);
        button->click();
    }
    form.radioNewComputer->click();
    form.radioReplaceComputer->click();
    for (QLineEdit* edit : {form.lineEditChooseServer, form.lineEditSigninUsername, form.lineEditSigninPassword})
        emit edit->returnPressed();
    // Setting a text moves the cursor from 0 to its end, here to 3 and to 2, which is what fires
    // the two cursorPositionChanged slots.
    form.lineEditSigninUsername->setText("ann");
    form.lineEditSigninPassword->setText("pw");
    // 15 push buttons, 2 radio buttons, 3 Return signals and 2 cursor signals make 22 keys. An
    // unconnected slot leaves its key out, and the message lists those that did arrive.
    EXPECT_EQ(wizard->calls.size(), 22) << QStringList(wizard->calls.keys()).join(", ").toStdString();
    for (auto it = wizard->calls.cbegin(); it != wizard->calls.cend(); ++it)
        EXPECT_GE(it.value(), 1) << it.key().toStdString();
    // value() does not insert a missing key, unlike the index operator, so asking leaves the map
    // as it was.
    EXPECT_EQ(wizard->calls.value("checked"), 0);
}

TEST_F(WizardFormTest, ReturnInALineEditReachesOnlyItsOwnSlot) {
    const struct {
        int page;
        QLineEdit* edit;
        const char* slot;
    } cases[] = {
        {1, form.lineEditChooseServer, "on_lineEditChooseServer_returnPressed"},
        {2, form.lineEditSigninUsername, "on_lineEditSigninUsername_returnPressed"},
        {2, form.lineEditSigninPassword, "on_lineEditSigninPassword_returnPressed"},
    };
    wizard->show();
    for (const auto& c : cases) {
        form.stackedMain->setCurrentIndex(c.page);
        // Cleared after the page change, so that only what the key press causes is counted.
        wizard->calls.clear();
        pressReturn(c.edit);
        EXPECT_EQ(wizard->calls.value(c.slot), 1) << c.slot;
        EXPECT_EQ(wizard->total(), 1) << QStringList(wizard->calls.keys()).join(", ").toStdString();
    }
}

// Status texts set at run time are lost when the form is retranslated, so a caller has to write
// them again. The current page, the radio choice and the enabled state survive.
TEST_F(WizardFormTest, RetranslatingResetsTextsOnly) {
    form.stackedMain->setCurrentIndex(5);
    form.radioReplaceComputer->click();
    form.cmbReplaceWithComputer->setEnabled(true);
    form.labelSigninStatus->setText("Signing in");
    form.labelChooseServerStatus->setText("Wrong server");
    form.pushButtonWelcomNext->setText("Next");
    form.retranslateUi(wizard.get());
    EXPECT_EQ(form.labelSigninStatus->text(), "");
    EXPECT_EQ(form.labelChooseServerStatus->text(), "");
    EXPECT_EQ(form.pushButtonWelcomNext->text(), "Continue");
    EXPECT_EQ(form.pushButtonSignin->text(), "Sign in");
    EXPECT_EQ(form.labelWelcomHeader->text(), "Your Subscription Includes");
    EXPECT_EQ(form.labelEncryptionHeader->text(), "Encryption");
    EXPECT_EQ(form.stackedMain->currentIndex(), 5);
    EXPECT_TRUE(form.radioReplaceComputer->isChecked());
    EXPECT_TRUE(form.cmbReplaceWithComputer->isEnabled());
}

TEST_F(WizardFormTest, TabGoesFromTheUserNameToThePassword) {
    EXPECT_EQ(form.lineEditSigninUsername->nextInFocusChain(), form.lineEditSigninPassword);
}

}  // namespace

#include "WizardFormTest.moc"
