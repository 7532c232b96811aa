#pragma once
// Stand-in for the tray menu until it is built: of its actions only the
// two folder actions that the links task shows and hides.
#include <QAction>
#include <QMenu>

class WYXMenu : public QMenu {
    Q_OBJECT
public:
    WYXMenu() {
        m_cumuloAction->setVisible(false);
        m_nasDriveAction->setVisible(false);
    }
    void setCumuloVisible(bool visible) { m_cumuloAction->setVisible(visible); }
    void setNasDriveVisible(bool visible) { m_nasDriveAction->setVisible(visible); }

    QAction* m_cumuloAction = addAction(tr("IDS_MENU_CUMULO"));
    QAction* m_nasDriveAction = addAction(tr("IDS_MENU_NASDRIVE"));
};
