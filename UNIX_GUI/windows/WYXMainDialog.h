#pragma once
// The base of the frameless top-level windows the GUI controller switches
// between: dragged by any point with the left button, put at a default
// place when first shown, and able to block new actions for a few seconds.
// GUI thread.
#include "UNIX_GUI/windows/WYXGeneralDialog.h"

#include <QPoint>
#include <QString>

class QMouseEvent;

class WYXMainDialog : public WYXGeneralDialog {
    Q_OBJECT
public:
    // The model is borrowed.
    WYXMainDialog(QWidget* parent, serviceControler* model);

    // A hidden window goes to its default place first; a visible one stays
    // where the user put it.
    virtual void showDialog();
    // Redraws the window for the overall state; nothing here.
    virtual void refresh(int state);
    // Centres the window on the primary screen's available area.
    virtual void moveToDefaultPos();
    virtual void setCurrent(bool current);
    // Hides the window.
    virtual void finish();
    virtual void setDialogTitle(QString title);

    void moveToCenter();
    // The right-hand corner by the system bar.
    void moveToCorner();

    bool isCurrent() const { return m_current; }
    bool isActionsBlocked() const { return actionsBlocked; }

public slots:
    // Blocks for seconds; of overlapping blocks the first to end clears it.
    void blockNewActions(int seconds);
    void unblockNewActions();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

    bool actionsBlocked = false;

private:
    bool m_current = false;
    QPoint m_dragOffset;
    bool m_dragging = false;
};
