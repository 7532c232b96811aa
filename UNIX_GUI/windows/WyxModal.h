#pragma once
// The base of the frameless modal windows shown over a main window. It is
// "opened" from its show event to its close event and says so through
// changedVisibilitySignal; hiding it without closing it changes nothing.
// GUI thread.
#include "UNIX_GUI/windows/WYXGeneralDialog.h"

class QCloseEvent;
class QShowEvent;

class WyxModal : public WYXGeneralDialog {
    Q_OBJECT
public:
    // The model and the parent window are borrowed; the modal centres
    // itself over that parent.
    WyxModal(QWidget* parent, serviceControler* model);

    bool isOpened() const { return m_opened; }
    void moveToCenter();
    // The size asked for, made no larger than the parent window less a
    // margin, so that the modal lies inside the window it belongs to.
    QSize fittedInParent(const QSize& wanted) const;

signals:
    void changedVisibilitySignal(bool visible);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_opened = false;
    QWidget* m_parentWindow;
};
