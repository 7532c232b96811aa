#pragma once
// The tray icon's context menu: twelve actions in a fixed order, shown,
// hidden, enabled and disabled from the overall state and the state model
// on every update. A chosen action only emits its signal; the GUI
// controller carries it out. The links task sets the two folder actions'
// visibility from outside. GUI thread only; the actions are children of the
// menu.
#include <QMenu>

class QAction;
class QWidget;
class serviceControler;

class WYXMenu : public QMenu {
    Q_OBJECT
public:
    explicit WYXMenu(QWidget* parent = nullptr);

    void update(int state, serviceControler& model);
    void updateActions(int state, serviceControler& model);
    void setCumuloVisible(bool visible);
    // Only this changes the NAS files action.
    void setNasDriveVisible(bool visible);
    // Takes effect at the next update.
    void setStubDownloadProgressAction(bool show) { m_showStubDownloadProgress = show; }
    void retranslate();

    QAction* const m_openAction;
    QAction* const m_restoreAction;
    QAction* const m_cumuloAction;
    QAction* const m_nasDriveAction;
    QAction* const m_suspendAction;
    QAction* const m_unsuspendAction;
    QAction* const m_suspendCumuloAction;
    QAction* const m_unsuspendCumuloAction;
    QAction* const m_stubDownloadProgressAction;
    QAction* const m_settingsAction;
    QAction* const m_aboutAction;
    QAction* const m_signoutAction;

signals:
    void openActionSignal();
    void restoreActionSignal();
    void openCumuloFolderSignal();
    void openNasDriveFolderSignal();
    void suspendActionSignal();
    void unsuspendActionSignal();
    void suspendCumuloActionSignal();
    void unsuspendCumuloActionSignal();
    void showStubDownloadProgressSignal();
    void settingsActionSignal();
    void aboutActionSignal();
    void signoutActionSignal();

private slots:
    void openActionClicked() { emit openActionSignal(); }
    void restoreActionClicked() { emit restoreActionSignal(); }
    void openCumuloFolderClicked() { emit openCumuloFolderSignal(); }
    void openNasDriveFolderClicked() { emit openNasDriveFolderSignal(); }
    void suspendActionClicked() { emit suspendActionSignal(); }
    void unsuspendActionClicked() { emit unsuspendActionSignal(); }
    void suspendCumuloActionClicked() { emit suspendCumuloActionSignal(); }
    void unsuspendCumuloActionClicked() { emit unsuspendCumuloActionSignal(); }
    void showStubDownloadProgress() { emit showStubDownloadProgressSignal(); }
    void settingsActionClicked() { emit settingsActionSignal(); }
    void aboutActionClicked() { emit aboutActionSignal(); }
    void signoutActionClicked() { emit signoutActionSignal(); }

private:
    bool m_showStubDownloadProgress = false;
};
