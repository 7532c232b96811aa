// The wizard's welcome page, backup set-up summary and restore offer.
#include "tests/UNIX_GUI/OverlappingTexts.h"
#include "tests/UNIX_GUI/PictureColours.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/UNIX_GUI/WizardFixture.h"

#include <QFrame>
#include <QImage>
#include <QMessageBox>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Takes a WYXWizard through its welcome, backup set-up and restore-offer pages and checks the
// texts, buttons, timers and requests that result. A test sets params and service flags on the
// model, moves the wizard with enter(new state, previous state), and then hands it the agent's
// answers as XML through its response slots. What the wizard sends out is read from the fixture's
// records, such as words, createdFolders, requests and the request counters. Where a test rebuilds
// the wizard for each row of a table, the model carries over, so a row has to set or clear what it
// depends on. Tests that install the application's style sheet take it off again at their end.
const long long kGiB = 1024LL * 1024 * 1024;

// Both figures are in bytes. The page adds the others' usage to the selection before it compares
// with the quota: 2 GiB of others and 40 GiB selected out of 100 GiB read as 42%.
std::string quotaAnswer(long long quota, long long others) {
    return "<obj><att id=\"folderData\"><obj><att id=\"portalQuotaData\"><obj>"
           "<att id=\"accountQuota\"><val>" +
           std::to_string(quota) + "</val></att><att id=\"currentOthersUsage\"><val>" + std::to_string(others) +
           "</val></att></obj></att></obj></att></obj>";
}
// The size is in bytes and counts once the status is "completed". With "running" the page stays at
// "Calculating..." whatever size comes along.
std::string filesAnswer(const std::string& status, long long size) {
    return "<obj><att id=\"status\"><val>" + status + "</val></att><att id=\"filesSize\"><val>" +
           std::to_string(size) + "</val></att></obj>";
}

class WizardSetupTest : public WizardFixture {
protected:
    // The base set-up has to run first, because the lines after it write to the model. The result
    // is a portal with file backup switched on and no backup folder yet.
    void SetUp() override {
        WizardFixture::SetUp();
        model->params["serverType"] = "portal";
        // With "NoFolder" the set-up button asks for a folder to be created. With "Attached" the
        // same button ends the wizard.
        model->params["BackupConfStatus"] = "NoFolder";
        model->fileLevelStatus->m_enabled = true;
    }
    // Passes through the welcome page because the previous state matters: coming from there, the
    // set-up page asks for the quota anew.
    void toSetup() {
        enter(S::wyxStatWelcome, S::wyxStatConnected);
        enter(S::wyxStatBackupSetup, S::wyxStatWelcome);
    }
    QString filesText() const { return ui().labelSelectFilesText->text(); }
    // An unset property reads as 0, which none of the expected results use, so a status that was
    // never set cannot pass for a real one.
    int filesResult() const { return ui().frameSelectFilesStatus->property("GeneralLastResult").toInt(); }
};

// Each service the welcome page presents shows its picture, not an empty
// patch of the page's colour.
TEST_F(WizardSetupTest, TheWelcomePagesServicesShowTheirPictures) {
    qApp->setStyleSheet(mainStyleSheet());
    ASSERT_FALSE(qApp->styleSheet().isEmpty());
    model->cloudSyncStatus->m_enabled = true;
    // The wizard must be shown for the isVisible() checks below, since a child of a hidden window
    // is never visible. Tests that leave the wizard hidden ask isHidden() instead.
    wizard->show();
    enter(S::wyxStatWelcome, S::wyxStatConnected);
    ASSERT_EQ(page(), "pageWelcome");
    for (QFrame* frame : {ui().frameWelcomeBackup, ui().frameWelcomeCumulo}) {
        ASSERT_TRUE(frame->isVisible()) << frame->objectName().toStdString();
        // A flat patch of background has a single colour, so a second one means that something was
        // painted there.
        EXPECT_GT(coloursInTheMiddle(frame), 1) << frame->objectName().toStdString() << " shows no picture";
    }
    // The style sheet belongs to the whole application and would otherwise stay on for the tests
    // that follow in this process.
    qApp->setStyleSheet(QString());
}

// Goes through three sets of services on one wizard: file backup with cloud sync, disk backup
// alone, and none. Each change of flags takes effect by entering the welcome page again.
TEST_F(WizardSetupTest, TheWelcomeButtonLeadsOnByTheFileBackupService) {
    model->cloudSyncStatus->m_enabled = true;
    enter(S::wyxStatWelcome, S::wyxStatConnected);
    EXPECT_EQ(page(), "pageWelcome");
    EXPECT_EQ(ui().pushButtonWelcomNext->text(), "Continue");
    EXPECT_FALSE(ui().widgetWelcomeCumulo->isHidden());
    // The visible blocks are stacked from y 130: the Cumulo block first, then the backup block
    // below it by that block's height. When the Cumulo block is hidden, the backup block moves up
    // to 130 itself.
    EXPECT_EQ(ui().widgetWelcomeCumulo->y(), 130);
    EXPECT_EQ(ui().widgetWelcomeBackup->y(), 130 + ui().widgetWelcomeCumulo->height());
    EXPECT_EQ(ui().labelWelcomeBottomText->text(),
              "This wizard will guide you through a few short steps, to get you started with Acme services.");
    EXPECT_EQ(ui().labelWelcomeCumulo->text(), "The Cumulo folder has been added to your computer.");
    EXPECT_EQ(ui().labelWelcomeDragText->text(),
              "Look for the Cumulo shortcut in your Favorites menu. Place files in your Cumulo folders to sync them.");
    EXPECT_EQ(ui().labelWelcomeDragText->x(), ui().labelWelcomeCumulo->x());
    // Joining the overlaps into one string makes a failure print them. An empty string means that
    // no texts overlap.
    EXPECT_EQ(overlappingTexts(ui().pageWelcome).join("; ").toStdString(), "");
    const int dragTop = ui().labelWelcomeDragText->y();
    // Entering the page a second time must leave the label where it was. A layout that shifted it
    // relative to its current place would push it further at each entry.
    enter(S::wyxStatWelcome, S::wyxStatWelcome);
    EXPECT_EQ(ui().labelWelcomeDragText->y(), dragTop);
    ui().pushButtonWelcomNext->click();
    EXPECT_EQ(words, QStringList({"backupSetup"}));

    // Disk backup alone has no set-up page to go on to, so the same "Continue" button finishes the
    // wizard, both as a word and in the model's wizardStatus.
    model->fileLevelStatus->m_enabled = false;
    model->diskLevelStatus->m_enabled = true;
    model->cloudSyncStatus->m_enabled = false;
    enter(S::wyxStatWelcome, S::wyxStatWelcome);
    EXPECT_EQ(ui().pushButtonWelcomNext->text(), "Continue");
    EXPECT_TRUE(ui().widgetWelcomeCumulo->isHidden());
    EXPECT_EQ(ui().widgetWelcomeBackup->y(), 130);
    ui().pushButtonWelcomNext->click();
    EXPECT_EQ(words.last(), "finished");
    EXPECT_EQ(model->wizardStatus, "finished");

    model->diskLevelStatus->m_enabled = false;
    enter(S::wyxStatWelcome, S::wyxStatWelcome);
    EXPECT_EQ(ui().pushButtonWelcomNext->text(), "All Done!");
    EXPECT_TRUE(ui().widgetWelcomeBackup->isHidden());
}

// The percentage is others' usage plus selection, divided by the quota. Exactly 100% still gives
// result 1, while 1 + 100 GiB of 100 GiB gives 101% and result 4. With a quota of zero, an empty
// selection is reported before the missing quota. An answer without quota data gives the plain
// size, 12.5GB.
TEST_F(WizardSetupTest, TheFilesSummaryWeighsTheSelectionAgainstTheQuota) {
    const struct {
        std::string quota;  // empty: no quota answer yet
        std::string files;
        const char* text;
        int result;
    } cases[] = {
        {quotaAnswer(100 * kGiB, 2 * kGiB), filesAnswer("completed", 40 * kGiB),
         "You will use 42% of your 100GB quota", 1},
        {quotaAnswer(100 * kGiB, 0), filesAnswer("completed", 100 * kGiB), "You will use 100% of your 100GB quota", 1},
        {quotaAnswer(100 * kGiB, 1 * kGiB), filesAnswer("completed", 100 * kGiB),
         "You will use 101% of your 100GB quota", 4},
        {quotaAnswer(0, 0), filesAnswer("completed", 1 * kGiB), "You have no quota on your cloud.", 5},
        {quotaAnswer(0, 0), filesAnswer("completed", 0), "No files are selected for backup.", 4},
        {"<obj><att id=\"folderData\"><obj/></att></obj>", filesAnswer("completed", 12 * kGiB + kGiB / 2),
         "You will use 12.5GB", 1},
        {quotaAnswer(100 * kGiB, 0), filesAnswer("running", 40 * kGiB), "Calculating...", 1},
        {"", filesAnswer("completed", 40 * kGiB), "Calculating...", 1},
    };
    for (const auto& c : cases) {
        // A new wizard starts the row without the quota and files answers of the row before. The
        // last row needs this, as it hands over no quota.
        wizard = std::make_unique<WYXWizard>(&parent, model.get(), &settings);
        toSetup();
        if (!c.quota.empty()) wizard->getQuotaDataResponse(DataSet::fromXML(c.quota));
        wizard->getSelectFoldersForBackupResponse(DataSet::fromXML(c.files));
        EXPECT_EQ(filesText(), c.text) << c.files << c.quota;
        EXPECT_EQ(filesResult(), c.result) << c.files << c.quota;
        const bool calculating = QString(c.text) == "Calculating...";
        // The loading label and the status frame take turns: exactly one of them is shown,
        // depending on whether the sum is known.
        EXPECT_EQ(ui().labelSelectFilesLoading->isHidden(), !calculating) << c.text;
        EXPECT_EQ(ui().frameSelectFilesStatus->isHidden(), calculating) << c.text;
    }
}

// Follows the request counters through one entry, a repeated entry, the retry, the refresh,
// leaving the page and coming back.
TEST_F(WizardSetupTest, TheSummaryIsAskedOncePerEntryAndRefreshedWhileShown) {
    toSetup();
    EXPECT_EQ(page(), "pageBackupSetup");
    EXPECT_EQ(scheduleRequests, 1);
    EXPECT_EQ(filesRequests, 1);
    EXPECT_EQ(quotaRequests, 1);
    EXPECT_TRUE(ui().frameRightClick->isHidden());
    EXPECT_EQ(ui().frameBackupSetupContent->x(), 100);
    EXPECT_EQ(ui().lineBackupSetupTop->width(), 595);
    EXPECT_EQ(ui().labelRightClickBrand->text(), "Acme");
    // Entering the state from itself counts as a refresh of the same page, so neither the files
    // nor the quota are asked for again.
    enter(S::wyxStatBackupSetup, S::wyxStatBackupSetup);
    EXPECT_EQ(filesRequests, 1);
    EXPECT_EQ(quotaRequests, 1);

    // Unanswered, the request goes again after ten seconds.
    EXPECT_TRUE(wizard->selectFoldersTimer().isActive());
    // The interval is compared and the retry slot called directly, so the test need not sit
    // through the unanswered wait.
    EXPECT_EQ(wizard->selectFoldersTimer().interval(), WYXWizard::kSelectFoldersUnansweredMs);
    wizard->selectFoldersForBackupRetry();
    EXPECT_EQ(filesRequests, 2);

    // Answered, two seconds later.
    wizard->getQuotaDataResponse(DataSet::fromXML(quotaAnswer(100 * kGiB, 0)));
    wizard->getSelectFoldersForBackupResponse(DataSet::fromXML(filesAnswer("completed", 40 * kGiB)));
    EXPECT_TRUE(wizard->selectFoldersTimer().isActive());
    EXPECT_EQ(wizard->selectFoldersTimer().interval(), WYXWizard::kSelectFoldersRefreshMs);
    // Here the real timer has to fire. The limit is far above the refresh interval, so a slow
    // machine does not fail the test.
    ASSERT_TRUE(waitUntil([&] { return filesRequests == 3; }, 30000));
    // The quota from the earlier answer is still held, so a files answer alone is enough to move
    // the text to 60%.
    wizard->getSelectFoldersForBackupResponse(DataSet::fromXML(filesAnswer("completed", 60 * kGiB)));
    EXPECT_EQ(filesText(), "You will use 60% of your 100GB quota");

    // Away from the page, neither an answer nor the timer asks again.
    enter(S::wyxStatWelcome, S::wyxStatBackupSetup);
    wizard->getSelectFoldersForBackupResponse(DataSet::fromXML(filesAnswer("completed", 60 * kGiB)));
    EXPECT_FALSE(wizard->selectFoldersTimer().isActive());
    // Called by hand, as if a timeout had still been on its way when the page was left. The
    // counter has to stay at 3.
    wizard->selectFoldersForBackupRetry();
    EXPECT_EQ(filesRequests, 3);

    // Back from the welcome page, the quota is asked anew.
    enter(S::wyxStatBackupSetup, S::wyxStatWelcome);
    // The files answer is complete, but the earlier quota no longer counts after the new entry, so
    // the page waits for the new one.
    wizard->getSelectFoldersForBackupResponse(DataSet::fromXML(filesAnswer("completed", 60 * kGiB)));
    EXPECT_EQ(filesText(), "Calculating...");
}

// Leads the passphrase from the modal page through the button to the folder request, then tries
// the possible answers. The wizard finishes only on success with an empty message.
TEST_F(WizardSetupTest, APassphraseIsRequiredBeforeTheFolderIsCreated) {
    model->params["BackupPassphraseProtectionPolicy"] = "Required";
    toSetup();
    EXPECT_FALSE(ui().widgetEncryption->isHidden());
    EXPECT_EQ(ui().labelEncryptionText->text(), "Please set a passphrase for encrypting your data.");
    EXPECT_EQ(styleStatus(ui().labelEncryptionText), "error");
    EXPECT_FALSE(ui().pushButtonSetupBackup->isEnabled());

    // Emitting the modal's signal takes the place of a user filling in its encryption page. It
    // both clears the error and enables the button.
    emit wizard->interactiveModal().createFolderInfoChangedSignal(eSecretKeyEncryption, "my-Passphrase");
    EXPECT_EQ(ui().labelEncryptionText->text(), "You have set an encryption passphrase.");
    EXPECT_EQ(styleStatus(ui().labelEncryptionText), "ok");
    ASSERT_TRUE(ui().pushButtonSetupBackup->isEnabled());
    ui().pushButtonSetupBackup->click();
    ASSERT_EQ(createdFolders.size(), 1);
    EXPECT_EQ(createdFolders[0], qMakePair(int(eSecretKeyEncryption), QString("my-Passphrase")));
    // Sending the request does not finish the page; that waits for the agent's answer.
    EXPECT_TRUE(words.isEmpty());

    wizard->createFolderResponse(false, QString());
    EXPECT_EQ(ui().labelEncryptionText->text(), "Failed to attach folder.");
    EXPECT_EQ(styleStatus(ui().labelEncryptionText), "error");
    // The agent's reason, as the model passes it on, is what the user reads.
    model->params["productName"] = "Acme";
    wizard->show();
    // Sent through the model's signal, not the slot, so that the connection between model and
    // wizard is covered too.
    emit model->createFolderResponseSignal(false, "The device is not connected to the Portal.");
    EXPECT_EQ(ui().labelEncryptionText->text(), "Failed to attach folder.");
    // The box is looked up among the wizard's children, so it has to be created with the wizard as
    // its parent.
    QMessageBox* box = wizard->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr) << "the agent's reason is not shown";
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), "Acme");
    EXPECT_EQ(box->text(), "Failed to attach folder.");
    EXPECT_EQ(box->informativeText(), "The device is not connected to the Portal.");
    box->button(QMessageBox::Ok)->click();
    // Deferred deletions wait for an event loop, and none runs here. Sending them explicitly lets
    // the next line see that the closed box is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(wizard->findChild<QMessageBox*>(), nullptr);
    // Success that comes with a message is shown as text and keeps the wizard on the page.
    wizard->createFolderResponse(true, "Quota exceeded");
    EXPECT_EQ(ui().labelEncryptionText->text(), "Quota exceeded");
    EXPECT_TRUE(words.isEmpty());
    wizard->createFolderResponse(true, QString());
    EXPECT_EQ(words, QStringList({"finished"}));
    // The passphrase has passed through the modal, the wizard and the request by now, and must not
    // have been written to the log on the way.
    EXPECT_FALSE(log().contains("my-Passphrase"));
}

// The policy "Disabled" hides the encryption block but still creates a folder with the default
// key. An attached folder hides the block as well, and the button then finishes at once.
TEST_F(WizardSetupTest, TheEncryptionBlockAndTheButtonFollowThePolicyAndTheFolder) {
    const struct {
        const char* policy;
        const char* confStatus;
        bool encryptionShown;
        bool createsFolder;
        const char* text;
    } cases[] = {
        {"", "NoFolder", true, true, "Allow Acme to automatically generate and store my key"},
        {"Disabled", "NoFolder", false, true, "Allow Acme to automatically generate and store my key"},
        {"", "Attached", false, false, "Allow Acme to automatically generate and store my key"},
    };
    for (const auto& c : cases) {
        wizard = std::make_unique<WYXWizard>(&parent, model.get(), &settings);
        // The records belong to the fixture and outlive the wizard, so they are emptied for the
        // row's exact counts.
        createdFolders.clear();
        words.clear();
        model->params["BackupPassphraseProtectionPolicy"] = c.policy;
        model->params["BackupConfStatus"] = c.confStatus;
        toSetup();
        EXPECT_EQ(!ui().widgetEncryption->isHidden(), c.encryptionShown) << c.policy << c.confStatus;
        EXPECT_EQ(ui().labelEncryptionText->text(), c.text);
        ui().pushButtonSetupBackup->click();
        EXPECT_EQ(createdFolders.size(), c.createsFolder ? 1 : 0) << c.policy << c.confStatus;
        if (c.createsFolder) {
            // Without a choice by the user, the folder is created with the recoverable key and no
            // passphrase.
            EXPECT_EQ(createdFolders[0], qMakePair(int(eRecoverableKeyEncryption), QString()));
        } else {
            EXPECT_EQ(words, QStringList({"finished"}));
        }
    }
}

TEST_F(WizardSetupTest, TheChangeButtonsOpenTheirModalPages) {
    // Needed for the isVisible() check on the mask, which cannot hold in a hidden window.
    wizard->show();
    toSetup();
    const struct {
        QPushButton* button;
        WYXModalInteractive::Page page;
    } cases[] = {{ui().pushButtonEncryption, WYXModalInteractive::InitializationRequiredPage},
                 {ui().pushButtonSchedule, WYXModalInteractive::SchedulePage},
                 {ui().pushButtonSelectFolders, WYXModalInteractive::BackupFilesPage}};
    for (const auto& c : cases) {
        c.button->click();
        EXPECT_TRUE(wizard->interactiveModal().isOpened());
        EXPECT_EQ(wizard->interactiveModal().page(), c.page);
        EXPECT_TRUE(ui().widgetMask->isVisible());
        // Closed before the next button is tried, so that isOpened() is proved afresh for each.
        wizard->interactiveModal().close();
    }
    emit wizard->interactiveModal().scheduleInfoChangedSignal();
    // The first request came from entering the page, the second from the changed schedule.
    EXPECT_EQ(scheduleRequests, 2);
}

// The files, schedule and encryption blocks each carry their own icon, drawn
// from the tray's style sheet: not an empty square.
TEST_F(WizardSetupTest, EachBlockShowsItsIcon) {
    qApp->setStyleSheet(mainStyleSheet());
    wizard->show();
    toSetup();
    const struct {
        const char* block;
        QFrame* frame;
    } cases[] = {{"files", ui().frameSelectFiles}, {"schedule", ui().frameSchedule}, {"encryption", ui().frameEncryption}};
    std::vector<QImage> icons;
    for (const auto& c : cases) {
        const QImage icon = c.frame->grab().toImage();
        int drawn = 0;
        // Counts pixels darker than middle grey. More than a twentieth of the area must be dark:
        // in a 40 by 40 frame that would be over 80 pixels.
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x) drawn += qGray(icon.pixel(x, y)) < 128;
        EXPECT_GT(drawn, icon.width() * icon.height() / 20) << c.block << ": no icon";
        // Each icon is compared with those collected before it, which covers the three possible
        // pairs.
        for (const QImage& other : icons) EXPECT_NE(icon, other) << c.block << ": the same icon as another block";
        icons.push_back(icon);
    }
    // Saving an image does not create missing directories, so the target is made first.
    std::filesystem::create_directories(builtPath(ZOVRA_ARTEFACTS_DIR));
    EXPECT_TRUE(wizard->grab().save(QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR)) +
                                    "/WizardSetupTest.EachBlockShowsItsIcon.png"));
    qApp->setStyleSheet(QString());
}

// The size is given in bytes: 1610612736 is 1.5 times 1024 cubed and reads "1.5GB". A zero and a
// missing size both mean that there are no backed up files. A failed request shows "?" and keeps
// the restore button disabled, as nothing is known.
TEST_F(WizardSetupTest, TheRestoreOfferShowsTheBackedUpSize) {
    const struct {
        std::string xml;
        int result;
        const char* size;
        bool sizeShown;
        const char* has;
        bool canRestore;
    } cases[] = {
        {"<obj><att id=\"totalSize\"><val>1610612736</val></att></obj>", 0, "1.5GB", true, "This computer has", true},
        {"<obj><att id=\"totalSize\"><val>512</val></att></obj>", 0, "512 bytes", true, "This computer has", true},
        {"<obj><att id=\"totalSize\"><val>0</val></att></obj>", 0, "", false, "This computer has no backed up files.",
         false},
        {"<obj/>", 0, "", false, "This computer has no backed up files.", false},
        {"", 500, "?", true, "This computer has", false},
    };
    for (const auto& c : cases) {
        wizard = std::make_unique<WYXWizard>(&parent, model.get(), &settings);
        requests.clear();
        enter(S::wyxStatReplacementRestoreIntroduction, S::wyxStatConnected);
        EXPECT_EQ(page(), "pageBeforeRestore");
        const QList<RequestContainer> asked = requestsTo("/proc/backup/history");
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked[0].m_connection, RequestContainer::HttpConnection);
        EXPECT_EQ(asked[0].m_operation, RequestContainer::GetOperation);
        // Until the answer arrives the restore cannot be started.
        EXPECT_FALSE(ui().pushButtonContinueToRestore->isEnabled());
        wizard->getBackupSizeCallBack(answer(c.xml, c.result), asked[0]);
        // An empty expected size skips the text check, as the label is hidden in those rows.
        if (*c.size) {
            EXPECT_EQ(ui().labelRestoreSize->text(), c.size) << c.xml;
        }
        EXPECT_EQ(!ui().labelRestoreSize->isHidden(), c.sizeShown) << c.xml;
        EXPECT_EQ(ui().labelThisComputerHas->text(), c.has) << c.xml;
        EXPECT_EQ(ui().pushButtonContinueToRestore->isEnabled(), c.canRestore) << c.xml;
        // The page is asked once per entry.
        enter(S::wyxStatReplacementRestoreIntroduction, S::wyxStatReplacementRestoreIntroduction);
        EXPECT_EQ(requestsTo("/proc/backup/history").size(), 1);
    }
    // The last row left the button disabled, and click() does nothing on a disabled button.
    ui().pushButtonContinueToRestore->setEnabled(true);
    ui().pushButtonContinueToRestore->click();
    ui().pushButtonSkipRestore->click();
    EXPECT_EQ(words, QStringList({"replacementRestoreChoose", "backupSetup"}));
}

TEST_F(WizardSetupTest, SetUpLaterAsksForTheReminderAndCloses) {
    enter(S::wyxStatReplacementActivating, S::wyxStatSigningin);
    wizard->show();
    // Taken before the click, so a stored time that is not older must come from this click.
    const QDateTime before = QDateTime::currentDateTime();
    ui().pushButtonNotNow->click();
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_GE(model->getNotNowLastPressed(), before);
    const QList<RequestContainer> reminder = requestsTo("/config/agent/showNotifyOnCompleteConfiguration");
    ASSERT_EQ(reminder.size(), 1);
    EXPECT_EQ(reminder[0].m_connection, RequestContainer::AapiConnection);
    EXPECT_EQ(reminder[0].m_operation, RequestContainer::PutOperation);
    EXPECT_EQ(QString::fromUtf8(reminder[0].m_data.value()), "true");
    // The request names no callback: the wizard has closed and does not wait for the outcome.
    EXPECT_TRUE(reminder[0].m_callbackName.isEmpty());
}

}  // namespace
