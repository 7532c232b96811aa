// A new user's whole way, end to end: the tray's frame on the built
// zovra-agent and the test portal, from the first start through the set-up
// wizard (sign-in, a new computer, a folder, a daily schedule and a
// passphrase of the user's own) to the first backup, started from the
// status window and ending green there and in a notice; then a file deleted
// on disk comes back byte for byte through the Restore window. Each step
// leaves a screenshot in Testing/artefacts and is read as a user reads it.
#include "tests/UNIX_GUI/JourneyAccount.h"
#include "tests/UNIX_GUI/OverlappingTexts.h"
#include "tests/UNIX_GUI/RecordingOsNotifications.h"
#include "tests/UNIX_GUI/RestoreWindowDriver.h"
#include "tests/UNIX_GUI/UnreadableTexts.h"
#include "tests/UNIX_GUI/WizardAgentFixture.h"
#include "tests/support/ModalDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QRegularExpression>
#include <QWebFrame>
#include <QWebView>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

// The texts that a user must never read.
QStringList unreadable(const QStringList& texts) {
    static const QRegularExpression faults(QString::fromUtf8(kUnreadableTexts));
    QStringList found;
    for (const QString& text : texts)
        if (text.contains(faults)) found << text;
    return found;
}

// The texts a user reads on a window: its visible labels and buttons.
QStringList shownTexts(QWidget* window) {
    QStringList texts;
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisibleTo(window) && !label->text().isEmpty()) texts << label->text();
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(window) && !button->text().isEmpty()) texts << button->text();
    return texts;
}

class JourneyAgentTest : public WizardAgentFixture {
protected:
    void SetUp() override {
        WizardAgentFixture::SetUp();
        offerJourneyAccount(portal, alice);
        std::filesystem::create_directories(documents / "letters");
        std::ofstream(documents / "letters/to-bob.txt") << "Dear Bob,\nthe backup works.\n";
        std::string bytes(200000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
        std::ofstream(documents / "letters/photo.bin", std::ios::binary) << bytes;
        qApp->setStyleSheet(mainStyleSheet());
    }
    void TearDown() override {
        qApp->setStyleSheet(QString());
        WizardAgentFixture::TearDown();
    }
    QWebView* modalView() { return probe->wizard().interactiveModal().findChild<QWebView*>("webView"); }
    QString js(const QString& script) { return modalView()->page()->mainFrame()->evaluateJavaScript(script).toString(); }
    bool modalShows(const QString& part) {
        WYXModalInteractive& modal = probe->wizard().interactiveModal();
        return waitUntil(
            [&] { return modal.isOpened() && js("typeof trayPages === 'object' ? trayPages.shown() : ''") == part; },
            60000);
    }
    // Every text of the window read as a user reads it; the faults found.
    QString faultsOn(QWidget* window) { return unreadable(shownTexts(window)).join(" | "); }
    // The notices shown so far, "title: text" each.
    QStringList notices() const {
        QStringList shown;
        for (const auto& notifier : notifiers.made)
            if (notifier)
                for (const ShownMessage& message : notifier->shown) shown << message.title + ": " + message.text;
        return shown;
    }

    static constexpr const char* kPassphrase = "Journey-pass-7";
    const std::filesystem::path documents = std::filesystem::path(temp.path()) / "Documents";
    NotifierSeam notifiers;
};

TEST_F(JourneyAgentTest, ANewUserSetsUpAnEncryptedDailyBackupAndRestoresADeletedFile) {
    // First start: the wizard, signed in as the user types.
    ASSERT_NO_FATAL_FAILURE(signInFromTheWizard());
    const Ui_WYXWizard& ui = probe->wizard().form();

    // A new computer, not one in place of the laptop.
    ASSERT_TRUE(onPage("pageReplacementActivating"));
    EXPECT_EQ(ui.labelActivatingHeader->text(), "Activating Zovra");
    EXPECT_EQ(faultsOn(ui.pageReplacementActivating).toStdString(), "");
    EXPECT_EQ(clippedChoices(ui.pageReplacementActivating).join("; ").toStdString(), "");
    screenshot("NewComputer");
    ui.radioNewComputer->click();
    ASSERT_TRUE(ui.pushButtonActivatingContinue->isEnabled());
    ui.pushButtonActivatingContinue->click();

    // A new computer goes on to the backup set-up.
    ASSERT_TRUE(onPage("pageBackupSetup"));
    ASSERT_TRUE(waitUntil([&] { return !ui.widgetEncryption->isHidden(); }, 120000))
        << "no encryption choice for a new folder; state " << modelState();

    // The schedule: every day at 21:05.
    WYXModalInteractive& modal = probe->wizard().interactiveModal();
    ASSERT_TRUE(waitUntil([&] { return ui.labelScheduleText->text() == "Backup will occur manually"; }, 60000))
        << ui.labelScheduleText->text().toStdString() << "\n" << trayLog();
    ui.pushButtonSchedule->click();
    ASSERT_TRUE(modalShows("schedule"));
    js("document.getElementById('scheduleMode').value = 'daily';"
       "document.getElementById('scheduleHour').value = '21';"
       "document.getElementById('scheduleMinute').value = '05';"
       "document.getElementById('scheduleSave').click()");
    ASSERT_TRUE(waitUntil([&] { return !modal.isOpened(); })) << js("document.body.innerText").toStdString();
    ASSERT_TRUE(waitUntil([&] { return ui.labelScheduleText->text() == "Backup will occur every day at 09:05 PM"; },
                          60000))
        << ui.labelScheduleText->text().toStdString() << "\n" << trayLog() << "\n" << agent.output();

    // The folder, picked in the file dialog.
    ui.pushButtonSelectFolders->click();
    ASSERT_TRUE(modalShows("backupFiles"));
    ModalDriver::answerNext("Choose", [&](QWidget* widget) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget)) dialog->setDirectory(QString::fromStdString(documents));
    });
    js("document.getElementById('backupFilesAdd').click()");
    ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('backupFolders').textContent") == documents.c_str(); }))
        << js("document.body.innerText").toStdString();
    EXPECT_TRUE(modal.grab().save(QString::fromStdString(artefact("Folder"))));
    js("document.getElementById('backupFilesSave').click()");
    ASSERT_TRUE(waitUntil([&] { return !modal.isOpened(); })) << js("document.body.innerText").toStdString();
    ASSERT_TRUE(waitUntil([&] { return ui.labelSelectFilesText->text() == "You will use 0% of your 100GB quota"; },
                          120000))
        << ui.labelSelectFilesText->text().toStdString() << "\n" << trayLog() << "\n" << agent.output();
    EXPECT_EQ(ui.frameSelectFilesStatus->property("GeneralLastResult").toInt(), 1) << "not a green mark";

    // Encryption with a passphrase of the user's own.
    ui.pushButtonEncryption->click();
    const Ui_WYXModalInteractive& form = modal.form();
    ASSERT_TRUE(waitUntil([&] { return modal.isOpened() && form.radioButtonUseOwnSecret->isVisible(); }));
    form.radioButtonUseOwnSecret->click();
    form.lineEditInitPassphrase->setText(kPassphrase);
    form.lineEditInitRetypePassphrase->setText(kPassphrase);
    EXPECT_TRUE(modal.grab().save(QString::fromStdString(artefact("Passphrase"))));
    EXPECT_EQ(faultsOn(&modal).toStdString(), "");
    EXPECT_EQ(overlappingTexts(&modal).join("; ").toStdString(), "");
    EXPECT_EQ(clippedChoices(&modal).join("; ").toStdString(), "");
    form.pushButtonInitialize->click();
    ASSERT_TRUE(waitUntil([&] { return !modal.isOpened(); }, 60000))
        << form.labelInitStatus->text().toStdString() << "\n" << trayLog();
    EXPECT_EQ(ui.labelEncryptionText->text(), "You have set an encryption passphrase.");
    EXPECT_EQ(ui.labelEncryptionText->property("status").toString(), "ok");
    EXPECT_EQ(faultsOn(ui.pageBackupSetup).toStdString(), "");
    EXPECT_EQ(overlappingTexts(ui.pageBackupSetup).join("; ").toStdString(), "");
    screenshot("BackupSetup");

    // All done: the folder is made with the user's passphrase.
    const int since = portal.mark();
    ASSERT_TRUE(ui.pushButtonSetupBackup->isEnabled());
    ui.pushButtonSetupBackup->click();
    const auto created = [&] { return folderCreationSince(portal, alice, since); };
    ASSERT_TRUE(waitUntil([&] { return !created().empty(); }, 120000)) << trayLog() << "\n" << agent.output();
    EXPECT_NE(created().find("SecretKeyEncryption"), std::string::npos) << created();
    ASSERT_TRUE(waitUntil([&] { return probe->activeDialog() == &probe->statusWindow(); }, 120000))
        << modelState() << "\n" << trayLog() << "\n" << agent.output();
    EXPECT_EQ(show("/config/cloudbackup/scheduleTopic/schedule/mode"), "window");
    EXPECT_EQ(show("/config/cloudbackup/scheduleTopic/schedule/window/start"), "21:05:00");

    // The first backup, from the status window's button.
    controller->trayIconActivated(QSystemTrayIcon::Trigger);
    WYXDialog& status = probe->statusWindow();
    ASSERT_TRUE(waitUntil([&] { return status.isVisible() && probe->statusPage() == "pageBackup"; }, 60000))
        << probe->statusPage().toStdString() << " in state " << modelState();
    auto* backupNow = status.findChild<QPushButton*>("pushButtonFLBBackupNow");
    auto* result = status.findChild<QLabel*>("labelFLBStatusDown");
    auto* lastRun = status.findChild<QLabel*>("labelFLBStatusUp");
    ASSERT_TRUE(backupNow && result && lastRun);
    ASSERT_TRUE(waitUntil([&] { return backupNow->isVisibleTo(&status) && backupNow->isEnabled(); }, 120000))
        << modelState() << "\n" << trayLog();
    EXPECT_EQ(backupNow->text(), "Backup now");
    EXPECT_EQ(lastRun->text(), "Backup has not yet run");
    EXPECT_TRUE(status.grab().save(QString::fromStdString(artefact("StatusBeforeBackup"))));
    // A portal slow to answer each transfer request: the run lasts past
    // several of the tray's polls, which see it running while the user
    // closes the window.
    portal.transferScript({{"delay", 0.5}});
    backupNow->click();
    // The user closes the window: the end of the backup comes as a notice.
    ASSERT_TRUE(waitUntil([&] { return probe->model().currentState == serviceControler::wyxStatFlbBackupInProgress; },
                          120000))
        << modelState() << "\n" << trayLog();
    status.close();
    const QString finished = "Backup finished successfully: Zovra has finished backing up your files";
    EXPECT_TRUE(waitUntil([&] { return notices().contains(finished); }, 240000))
        << notices().join("\n").toStdString() << "\nin state " << modelState() << "\n" << agent.output();
    portal.command({{"cmd", "transfer_clear_scripts"}});
    EXPECT_EQ(notices().count("Logged in Successfully: Welcome to Zovra Portal"), 1)
        << notices().join("\n").toStdString();
    EXPECT_EQ(unreadable(notices()).join(" | ").toStdString(), "");

    // Opened again from the tray icon, the window shows the run green.
    controller->trayIconActivated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(waitUntil([&] { return status.isVisible() && result->isVisibleTo(&status) &&
                                       !lastRun->text().startsWith("Backup has"); },
                          240000))
        << lastRun->text().toStdString() << " / " << result->text().toStdString() << " in state " << modelState()
        << "\n" << trayLog() << "\n" << agent.output();
    EXPECT_TRUE(status.grab().save(QString::fromStdString(artefact("StatusAfterBackup"))));
    EXPECT_EQ(result->property("orig_label").toString(), "Completed successfully");
    EXPECT_EQ(result->property("status").toString(), "ok");
    EXPECT_TRUE(lastRun->text().endsWith(" ago")) << lastRun->text().toStdString();
    EXPECT_EQ(faultsOn(&status).toStdString(), "");

    // A file deleted on disk, back through the Restore window.
    const std::filesystem::path gone = documents / "letters/photo.bin";
    const std::string before = agenttest::slurp(gone);
    ASSERT_EQ(0, ::unlink(gone.c_str()));
    // The window is a process of its own, with a web session of its own;
    // here in the test's process, the tray's link to the agent (and with it
    // the process's one session) gives way to the window's.
    probe->model().connectionThread.quit();
    probe->model().connectionThread.wait();
    DataConnection::DataConnection_callback_closeSessioncallback();
    RestoreWindowDriver window;
    ASSERT_TRUE(window.waitShown());
    for (const auto& part : documents.relative_path())
        ASSERT_TRUE(window.open(QString::fromStdString(part.string() + "/"))) << window.text().toStdString();
    ASSERT_TRUE(window.open("letters/")) << window.text().toStdString();
    ASSERT_TRUE(window.tick({"photo.bin"})) << window.text().toStdString();
    EXPECT_EQ(window.textOf("#chosen").toStdString(), "1 chosen: " + gone.string());
    EXPECT_TRUE(window.inSight("#restoreStart"));
    ASSERT_TRUE(window.restore()) << window.text().toStdString() << agent.output();
    EXPECT_TRUE(window.inSight("#state"));
    window.save(QString::fromStdString(artefact("Restored")));
    EXPECT_EQ(window.textOf("#state"), "Restore: Completed successfully");
    EXPECT_EQ(window.classOf("#state"), "ok");
    EXPECT_EQ(unreadable(window.text().split('\n')).join(" | "), "");
    EXPECT_EQ(agenttest::slurp(gone), before);

    const std::string log = trayLog();
    EXPECT_EQ(log.find(kPassphrase), std::string::npos) << "the passphrase in the tray's log";
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

}  // namespace
