#pragma once
// Stand-in for the status window until it is built: the signals the GUI
// controller listens to and the about page as a flag. GUI thread.
#include "UNIX_GUI/windows/WYXMainDialog.h"

class MountDrives;

class WYXDialog : public WYXMainDialog {
    Q_OBJECT
public:
    // Model and drives are borrowed.
    WYXDialog(QWidget* parent, serviceControler* stateModel, MountDrives* mountDrives);

    // How often the about page was shown, for the controller's tests.
    int aboutCount() const { return m_aboutShown; }

public slots:
    void refresh(int pageIndex = -1) override { WYXMainDialog::refresh(pageIndex); }
    void retranslate() {}
    // Switches to the about page and shows the window.
    void showAbout();

signals:
    void restoreActionSignal();
    void unsuspendWyxSignal();
    void suspendActionSignal();
    void unsuspendCumuloSignal();
    void suspendCumuloActionSignal();
    void openCumuloFolderSignal();
    void openMountDriveSignal();
    void settingsActionSignal();
    void signoutActionSignal();
    void aboutActionSignal();

private:
    [[maybe_unused]] MountDrives* m_mountDrives;
    int m_aboutShown = 0;
};
