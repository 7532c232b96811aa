// The twelve entries of the context menu: when each is offered, and what
// each does when picked, with the requests answered by the test.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionCopyLink.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionSyncFolder.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/contextMenuActionOpenBackupFolder.h"
#include "tests/UNIX_GUI/ContextMenuFixture.h"
#include "tests/UNIX_GUI/UrlRecorder.h"
#include "tests/support/ModalDriver.h"

#include <QMessageBox>

#include <sys/stat.h>

namespace {

// The values are indexes into menu->getActions(), so their order must be the menu's own. An entry
// added or moved there has to be added or moved here too, or the tests would address the wrong
// action.
enum Entry {
    SyncError,
    AddToBackup,
    RemoveFromBackup,
    SyncFolder,
    StopSyncFolder,
    Include,
    Exclude,
    ShareThis,
    BrowseOnline,
    ViewOnline,
    CopyLink,
    VersionHistory
};

class ContextMenuActionsTest : public ContextMenuFixture {
protected:
    ContextMenuAction* action(Entry entry) { return menu->getActions()[entry]; }
    // Defaults describe an ordinary, writable path that is not a root and has no error. Mind the
    // order: `rootFolder` comes before `readOnly` here, but after it in the FileStatus
    // constructor.
    std::unique_ptr<FileStatus> record(const QString& path, const char* state, bool rootFolder = false,
                                       bool invitations = true, bool readOnly = false,
                                       E_SyncErrorType error = SYNC_ERROR_NONE) {
        return std::make_unique<FileStatus>(path, state, readOnly, rootFolder, invitations, false, true, error);
    }
    // The titles of the entries shown for a record, in menu order.
    QStringList shown(FileStatus* status) {
        QStringList list;
        // isShown() has to run before getTitle(), because an entry may choose its title while it
        // decides whether to show, as the share entry does.
        for (ContextMenuAction* a : menu->getActions())
            if (a->isShown(status, params)) list << a->getTitle();
        return list;
    }
    // Runs an entry with the session given at once.
    void run(Entry entry, FileStatus* status) {
        // The job waits after execute() until a session arrives; giveSession() supplies it, and
        // then the request goes out.
        action(entry)->execute(status, params);
        giveSession();
    }
    // The box the next action shows: its title and text, answered with OK.
    void expectBox(QString& title, QString& text, int& boxes) {
        // Must be called before the action that brings up the box. The three variables are written
        // by reference when the box appears, so they have to outlive it.
        ModalDriver::answerNext("OK", [&](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            // A failed ASSERT leaves just this lambda, so `boxes` stays unchanged and the caller's
            // own wait for it fails as well.
            ASSERT_NE(box, nullptr);
            ++boxes;
            title = box->windowTitle();
            text = box->text();
        });
    }
    int finished() const { return m_finished; }

    // All entries feed one counter, so finished() tells how often an entry reported its end, but
    // not which one it was.
    void SetUp() override {
        ContextMenuFixture::SetUp();
        for (ContextMenuAction* a : menu->getActions())
            QObject::connect(a, &ContextMenuAction::actionExecutionFinishedSignal, [this] { ++m_finished; });
    }

    // Records https addresses; the test of the backup folder makes a recorder of its own for smb.
    UrlRecorder urls{{"https"}};
    int m_finished = 0;
};

// Each list is the complete menu for its record, in menu order, so an entry that appears wrongly
// fails the case just as a missing one does. For instance, the read-only root offers neither
// "Exclude folder from sync" nor "View online", which the unsynced folder does.
TEST_F(ContextMenuActionsTest, EachEntryIsOfferedByItsRules) {
    const struct {
        const char* name;
        QString path;
        const char* state;
        bool root;
        bool readOnly;
        QStringList titles;
    } cases[] = {
        {"sync error", file(), "FileIconSyncError", false, false, {"Sync error", "Share this file", "View online", "Copy link..."}},
        {"excluded file", file(), "FileIconExcluded", false, false, {"Include folder in sync"}},
        {"included", folder(), "FileIconIncluded", false, false, {"Remove from backup"}},
        {"with children", folder(), "FileIconHasChilren", false, false, {"Add to backup", "Remove from backup"}},
        {"unsynced folder", folder(), "FileIconNotSynced", false, false,
         {"Exclude folder from sync", "Share this folder", "Browse online", "View online", "Copy link..."}},
        {"read-only root", folder(), "FileIconSynced", true, true, {"Share this folder", "Browse online", "Copy link..."}},
    };
    for (const auto& c : cases) {
        auto status = record(c.path, c.state, c.root, true, c.readOnly);
        EXPECT_EQ(shown(status.get()), c.titles) << c.name;
    }
}

TEST_F(ContextMenuActionsTest, SyncErrorNamesItsReasonAndIsNeverEnabled) {
    const struct {
        E_SyncErrorType error;
        const char* title;
    } cases[] = {{SYNC_ERROR_NONE, "Sync error"},
                 {SYNC_ERROR_REJECTED_BY_POLICY, "Sync error - rejected by policy"},
                 {SYNC_ERROR_READ_ONLY, "Sync error - read only"},
                 {SYNC_ERROR_OUT_OF_QUOTA, "Sync error - out of quota"}};
    for (const auto& c : cases) {
        // The same action object serves all four cases, so its title has to follow the record it
        // was last asked about rather than keep an earlier reason.
        auto status = record(file(), "FileIconSyncError", false, true, false, c.error);
        EXPECT_TRUE(action(SyncError)->isShown(status.get(), params));
        EXPECT_EQ(action(SyncError)->getTitle(), c.title);
        EXPECT_FALSE(action(SyncError)->isEnabled(status.get(), params));
    }
}

TEST_F(ContextMenuActionsTest, RightsAndServicesHideTheirEntries) {
    auto synced = record(file(), "FileIconSynced");
    // The parameter is compared with its case: "True" does not switch the version history on,
    // "true" does.
    model->params["SupportFileVersionHistory"] = "True";
    EXPECT_FALSE(action(VersionHistory)->isShown(synced.get(), params));
    model->params["SupportFileVersionHistory"] = "true";
    EXPECT_TRUE(action(VersionHistory)->isShown(synced.get(), params));

    // Missing or unreadable rights read as not granted.
    params = objectOf({{"managePersonalFoldersAllowed", "maybe"}});
    EXPECT_FALSE(action(ShareThis)->isShown(synced.get(), params));
    EXPECT_FALSE(action(CopyLink)->isShown(synced.get(), params));
    EXPECT_FALSE(action(AddToBackup)->isShown(record(folder(), "FileIconNone").get(), params));

    // Without the sync service only View online stays, for a failed path.
    poll(withValues(kReport, {{"CloudSyncMode", ""}}));
    auto failed = record(folder(), "FileIconSyncError");
    EXPECT_EQ(shown(failed.get()), QStringList({"Sync error", "View online"}));
}

TEST_F(ContextMenuActionsTest, ShareTitleFollowsWhatThePathIsEvenWhenHidden) {
    auto inFolder = record(folder(), "FileIconNone");
    // Called for its effect on the title; whether the entry is shown does not matter here.
    action(ShareThis)->isShown(inFolder.get(), params);
    EXPECT_EQ(action(ShareThis)->getTitle(), "Share this folder");
    auto aFile = record(file(), "FileIconNone");
    action(ShareThis)->isShown(aFile.get(), params);
    EXPECT_EQ(action(ShareThis)->getTitle(), "Share this file");
}

TEST_F(ContextMenuActionsTest, PageEntriesOpenTheirAddressesOrSayWhy) {
    const struct {
        Entry entry;
        QString path;
        DataSet answer;
        QString opened;  // empty: a box instead
        QString box;
    } cases[] = {
        {BrowseOnline, folder(), objectOf({{"rc", "Ok"}, {"url", "?GUI_openFmFolder=%2FDocs"}}),
         "https://portal.test?GUI_openFmFolder=%2FDocs", ""},
        {ViewOnline, file(), objectOf({{"rc", "Ok"}, {"url", "?GUI_openFmFile=%2Fa.txt"}}),
         "https://portal.test?GUI_openFmFile=%2Fa.txt&GUI_fmPreview=true", ""},
        {VersionHistory, file(), objectOf({{"rc", "Ok"}, {"url", "?GUI_openFmFile=%2Fa.txt"}}),
         "https://portal.test?GUI_openFmFile=%2Fa.txt&GUI_fmVersions=true", ""},
        {ShareThis, file(), objectOf({{"rc", "Ok"}, {"url", "?GUI_invite=%2Fa.txt"}}),
         "https://portal.test?GUI_invite=%2Fa.txt", ""},
        // The agent's own answer: success by its name, the whole address.
        {ViewOnline, file(),
         objectOf({{"rc", "success"}, {"url", "https://portal.test/Portalia?GUI_openFmFolder=%2FDocs%2Fa.txt"}}),
         "https://portal.test/Portalia?GUI_openFmFolder=%2FDocs%2Fa.txt&GUI_fmPreview=true", ""},
        {ViewOnline, file(), objectOf({{"rc", "failure"}}), "", ": failure"},
        {ViewOnline, file(), objectOf({{"rc", "ok"}, {"url", "?x"}}), "", ": ok"},
        {ViewOnline, file(), objectOf({{"url", "?x"}}), "", ": Unknown response"},
        {ViewOnline, file(), objectOf({{"rc", "Ok"}}), "", ": Unknown response"},
        {ViewOnline, file(), DataSet::NullDataSet, "", ": Unknown response"},
    };
    for (const auto& c : cases) {
        // Both recorders keep adding to their lists, so they are emptied for the exact counts
        // below.
        urls.opened.clear();
        sent.clear();
        auto status = record(c.path, "FileIconSynced");
        int boxes = 0;
        QString title, text;
        // Armed for the failing cases alone, since a handler left waiting would take the box of a
        // later case.
        if (!c.box.isEmpty()) expectBox(title, text, boxes);
        run(c.entry, status.get());
        ASSERT_EQ(sent.size(), 1u) << c.opened.toStdString();
        EXPECT_EQ(sent[0].m_connection, RequestContainer::HttpConnection);
        EXPECT_EQ(sent[0].m_operation, RequestContainer::PostOperation);
        EXPECT_EQ(sent[0].m_path, "/config/cloudsync");
        // The share entry asks for an invitation address, the other three for the ordinary one;
        // all four send the path along.
        EXPECT_STREQ(sent[0].m_data.get("name").value(), c.entry == ShareThis ? "getCumuloInviteUrl" : "getCumuloUrl");
        EXPECT_EQ(QString::fromUtf8(sent[0].m_data.get("param/path").value()), c.path);
        answer(sent[0], c.answer);
        // An address is opened while the answer is being handled, so it can be checked at once.
        // The box needs the event loop to run and is waited for.
        if (c.box.isEmpty()) {
            ASSERT_EQ(urls.opened.size(), 1);
            EXPECT_EQ(urls.opened[0].toString(), c.opened);
        } else {
            ASSERT_TRUE(waitUntil([&] { return boxes == 1; }));
            EXPECT_EQ(title, "");
            EXPECT_EQ(text, c.box);
            EXPECT_TRUE(urls.opened.isEmpty());
        }
    }
    // These entries do not report finished, neither after opening a page nor after a failure.
    EXPECT_EQ(finished(), 0);
}

// Each job must keep its own state: the file's answer arrives first although its job began second,
// and the preview flag must end up on that address and not on the folder's.
TEST_F(ContextMenuActionsTest, OverlappingPageJobsOpenTheirOwnPages) {
    auto aFolder = record(folder(), "FileIconSynced");
    auto aFile = record(file(), "FileIconSynced");
    action(BrowseOnline)->execute(aFolder.get(), params);
    action(ViewOnline)->execute(aFile.get(), params);
    // A single session answer starts both waiting jobs, in the order they were executed.
    giveSession();
    ASSERT_EQ(sent.size(), 2u);
    // The file's answer comes first.
    answer(sent[1], objectOf({{"rc", "Ok"}, {"url", "?f=file"}}));
    answer(sent[0], objectOf({{"rc", "Ok"}, {"url", "?f=folder"}}));
    ASSERT_EQ(urls.opened.size(), 2);
    EXPECT_EQ(urls.opened[0].toString(), "https://portal.test?f=file&GUI_fmPreview=true");
    EXPECT_EQ(urls.opened[1].toString(), "https://portal.test?f=folder");
}

TEST_F(ContextMenuActionsTest, AJobStartsOnceWhateverSessionAnswersFollow) {
    auto aFile = record(file(), "FileIconSynced");
    run(ViewOnline, aFile.get());
    ASSERT_EQ(sent.size(), 1u);
    // The job already has its session and has sent its request; further answers must not send it
    // again.
    giveSession();
    giveSession();
    EXPECT_EQ(sent.size(), 1u);
}

// A small script takes the place of the tray program and writes its arguments one per line, so the
// command line can be compared without a window being opened.
TEST_F(ContextMenuActionsTest, SyncThisFolderAndCopyLinkStartCommandChildren) {
    const QString script = QString::fromStdString(folders.dir() / "record.sh");
    const QString out = QString::fromStdString(folders.dir() / "args");
    {
        // The inner block closes the file, which writes it out in full before the script is made
        // executable and run.
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" > " + out + ".tmp && mv " + out + ".tmp " + out + "\n").toUtf8());
    }
    chmod(script.toUtf8().constData(), 0755);
    auto* syncFolder = qobject_cast<ContextMenuActionSyncFolder*>(action(SyncFolder));
    auto* copyLink = qobject_cast<ContextMenuActionCopyLink*>(action(CopyLink));
    ASSERT_TRUE(syncFolder && copyLink);
    syncFolder->starter().setProgram(script);
    copyLink->starter().setProgram(script);
    // The last column is the number of finished signals after the child has ended: the sync entry
    // reports its end, the copy link entry does not.
    const struct {
        Entry entry;
        QString path;
        QString args;
        int finished;
    } cases[] = {{SyncFolder, folder(), "SHELLEXTCMD\n6\n" + folder() + "\n", 1},
                 {CopyLink, file(), "SHELLEXTCMD\n10\n" + file() + "\n", 0}};
    for (const auto& c : cases) {
        // A file left by the previous case would satisfy the wait at once and be read as this
        // case's arguments.
        QFile::remove(out);
        m_finished = 0;
        auto status = record(c.path, "FileIconSynced");
        action(c.entry)->execute(status.get(), params);
        QFile args(out);
        // The script renames its output into place, so once the file exists it holds all the
        // arguments.
        ASSERT_TRUE(waitUntil([&] { return args.exists(); }));
        ASSERT_TRUE(args.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(args.readAll()), c.args);
        ExecShellComand& starter = c.entry == SyncFolder ? syncFolder->starter() : copyLink->starter();
        // The end of the child is what triggers the finished signal, so the count is read after
        // the starter has let go of it.
        ASSERT_TRUE(waitUntil([&] { return starter.child() == nullptr; }));
        EXPECT_EQ(finished(), c.finished);
    }
    // The menu asks for no session on behalf of these two entries; they leave the work to the
    // child.
    EXPECT_EQ(sessionsAsked, 0);
}

TEST_F(ContextMenuActionsTest, IncludeAndExcludeFailWithTheAgentsMessage) {
    const struct {
        Entry entry;
        const char* state;
        const char* title;
        const char* text;
    } cases[] = {{Include, "FileIconExcluded", "Include in sync", "Include in sync failed: Folder is gone"},
                 {Exclude, "FileIconSynced", "Exclude from sync", "Exclude from sync failed: Folder is gone"}};
    for (const auto& c : cases) {
        bool asked = false, including = false;
        // The action makes its request through a signal of the model, and the test plays the agent
        // by calling the response function. The lambda refers to variables of this loop pass, so
        // the connection has to be removed before the pass ends.
        auto connection = QObject::connect(model.get(), &serviceControler::includeInSyncRequestSignal,
                                           [&](bool include, QString) {
                                               asked = true;
                                               including = include;
                                           });
        int boxes = 0;
        QString title, text;
        expectBox(title, text, boxes);
        auto status = record(folder(), c.state);
        run(c.entry, status.get());
        EXPECT_TRUE(asked);
        EXPECT_EQ(including, c.entry == Include);
        // The object's type name marks the failure: an "ErrorReport" leads to a box with its
        // `msg`, a "CloudSyncResult" further down counts as success.
        model->includeInSyncResponse(objectOf({{"rc", "1"}, {"msg", "Folder is gone"}}, "ErrorReport"));
        ASSERT_TRUE(waitUntil([&] { return boxes == 1; }));
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(text, c.text);
        QObject::disconnect(connection);
    }
    // Neither failure has reported finished, so the success that follows must bring the count to
    // exactly 1.
    EXPECT_EQ(finished(), 0);
    // Success reports finished; the answer connection went with the job.
    auto status = record(folder(), "FileIconExcluded");
    run(Include, status.get());
    model->includeInSyncResponse(objectOf({}, "CloudSyncResult"));
    EXPECT_EQ(finished(), 1);
    // With the job over, a second answer finds no listener and the count stays at 1.
    model->includeInSyncResponse(objectOf({}, "CloudSyncResult"));
    EXPECT_EQ(finished(), 1);
}

TEST_F(ContextMenuActionsTest, StopSyncingTellsOnceAfterTheAgentDidIt) {
    // Success is a `RemoveCumuloRC` of "OK". An ErrorReport shows its message, another result code
    // is shown as the word itself, and a null answer gives "Unknown response".
    const struct {
        DataSet answer;
        const char* box;  // empty: success
    } cases[] = {
        {objectOf({{"RemoveCumuloRC", "OK"}}), ""},
        {DataSet::NullDataSet, ": Unknown response"},
        {objectOf({{"msg", "No such folder"}}, "ErrorReport"), ": No such folder"},
        {objectOf({{"RemoveCumuloRC", "FolderHasOpenFiles"}}), ": FolderHasOpenFiles"},
    };
    for (const auto& c : cases) {
        // Notices and the finished count are reset for each case, since the checks below expect
        // exactly one or none.
        notifier->shown.clear();
        m_finished = 0;
        QString path;
        auto connection = QObject::connect(model.get(), &serviceControler::syncFolderRequestSignal,
                                           [&](bool enable, QString p) {
                                               EXPECT_FALSE(enable);
                                               path = p;
                                           });
        int boxes = 0;
        QString title, text;
        if (*c.box) expectBox(title, text, boxes);
        auto status = record(folder(), "FileIconSynced", true);
        run(StopSyncFolder, status.get());
        EXPECT_EQ(path, folder());
        // The request has gone out but is not answered yet, so telling the user now would claim a
        // removal that may still fail.
        EXPECT_TRUE(notifier->shown.empty()) << "nothing before the answer";
        model->syncFolderResponse(c.answer);
        if (*c.box) {
            ASSERT_TRUE(waitUntil([&] { return boxes == 1; }));
            EXPECT_EQ(text, c.box);
            EXPECT_TRUE(notifier->shown.empty());
            EXPECT_EQ(finished(), 0);
        } else {
            ASSERT_EQ(notifier->shown.size(), 1u);
            EXPECT_EQ(notifier->shown[0].title, "Stopped syncing");
            EXPECT_EQ(notifier->shown[0].text, folder() + " was removed from your synced folders list.");
            EXPECT_EQ(finished(), 1);
        }
        QObject::disconnect(connection);
    }
    // An answer nobody here asked for changes nothing.
    model->syncFolderResponse(objectOf({{"RemoveCumuloRC", "OK"}}));
    EXPECT_TRUE(notifier->shown.empty());
}

// Unlike the page entries, the backup entries count as finished on each answer, failed ones
// included. The box is tied to a request of our own, so one handler is enough for the whole test.
TEST_F(ContextMenuActionsTest, BackupAnswersReportFinishedAndAFailureOfOursShowsItsMessage) {
    int boxes = 0;
    QString title, text;
    expectBox(title, text, boxes);
    auto status = record(file(), "FileIconNone");
    QStringList files;
    QObject::connect(model.get(), &serviceControler::addToBackupRequestSignal,
                     [&](QStringList f, QStringList) { files = f; });
    // Runs without giveSession(): the request to the model is made right away.
    action(AddToBackup)->execute(status.get(), params);
    EXPECT_EQ(files, QStringList{"root" + QString(file()).replace('/', '\\')});
    model->addToBackupResponse(objectOf({{"msg", "Selection is locked"}}, "ErrorReport"));
    ASSERT_TRUE(waitUntil([&] { return boxes == 1; }));
    EXPECT_EQ(title, "Add to backup");
    EXPECT_EQ(text, "Selection is locked");
    EXPECT_EQ(finished(), 1);
    // Another caller's failed add: finished, no box.
    model->addToBackupResponse(objectOf({{"msg", "x"}}, "ErrorReport"));
    EXPECT_EQ(finished(), 2);
    model->removeFromBackupResponse(objectOf({}));
    EXPECT_EQ(finished(), 3);
    EXPECT_EQ(boxes, 1);
}

TEST_F(ContextMenuActionsTest, OpenBackupFolderFallsBackFromTheFileToTheShare) {
    // Built directly from the model, as this action is not among the twelve entries of the menu.
    contextMenuActionOpenBackupFolder open(model.get());
    const DataSet server = objectOf({{"devAddr", "nas.test"}, {"backupShare", "backup"}, {"subdir", "pc1"}});
    auto status = record(file(), "FileIconIncluded");
    EXPECT_TRUE(open.isShown(status.get(), server));
    // Without `subdir` the entry is hidden, although the address and the share are known.
    EXPECT_FALSE(open.isShown(status.get(), objectOf({{"devAddr", "nas.test"}, {"backupShare", "backup"}})));
    EXPECT_EQ(open.getTitle(), "Open backup folder");
    // Has to exist before execute(), so that the smb address is recorded when it is opened.
    UrlRecorder smb({"smb"});
    open.execute(status.get(), server);
    ASSERT_EQ(smb.opened.size(), 1);
    // The address is put together from `devAddr`, `backupShare`, `subdir` and the local path, in
    // that order. A single address is opened here, the file's own.
    EXPECT_EQ(smb.opened[0].toString(), "smb://nas.test/backup/pc1/" + file());
}

}  // namespace
