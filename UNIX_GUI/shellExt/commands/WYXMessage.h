#pragma once
// The small frameless box a shell command shows over the desktop to ask
// about a synced folder: sync a folder not yet on this computer (type 0),
// confirm stopping to sync one (1), or try again when files are in use (2).
// Run it modally; each button closes it with its code, any other close
// (Escape, the window manager) gives 0. Shown without activation, above
// other windows. GUI thread.
#include "UNIX_GUI/shellExt/commands/Ui_WYXMessage.h"
#include "UNIX_GUI/windows/WYXMainDialog.h"

#include <memory>

class WYXMessage : public WYXMainDialog {
    Q_OBJECT
public:
    enum WyxMessageType {
        CloudFolderEnableAccess = 0,
        StopSyncingQuestion = 1,
        StopSyncingAlert = 2,
    };
    enum Result {
        ResultClosed = 0,
        ResultSyncThisFolder = 1,
        ResultYesStopSyncing = 2,
        ResultNo = 3,
        ResultTryAgain = 4,
    };

    WYXMessage(WyxMessageType type, QWidget* parent);
    ~WYXMessage() override;

    Ui_WYXMessage* form() { return ui.get(); }

public slots:
    void on_pushButtonSyncOk_clicked();
    void on_pushButtonMessageClose_clicked();
    void on_pushButtonCancelAlert_clicked();
    void on_pushButtonTryAgainAlert_clicked();
    void on_pushButtonYesStopSyncingQuestion_clicked();
    void on_pushButtonNoQuestion_clicked();

private:
    void closeWith(Result result);

    std::unique_ptr<Ui_WYXMessage> ui;
};
