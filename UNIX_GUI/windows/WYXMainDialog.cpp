/*
 * Moves, shows and hides a window that has no title bar of its own. The three mouse handlers share
 * m_dragging and m_dragOffset: a left press starts a drag, moves follow it and the left release
 * ends it. Placement is computed by DialogPlacement from the primary screen.
 */
#include "UNIX_GUI/windows/WYXMainDialog.h"

#include "UNIX_GUI/windows/DelayedCall.h"
#include "UNIX_GUI/windows/DialogPlacement.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

WYXMainDialog::WYXMainDialog(QWidget* parent, serviceControler* model)
    : WYXGeneralDialog(parent, model, Qt::FramelessWindowHint) {
    // Move events then come only while a button is held.
    setAttribute(Qt::WA_MouseTracking, false);
}

void WYXMainDialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    m_dragging = true;
    m_dragOffset = event->pos();
}

void WYXMainDialog::mouseMoveEvent(QMouseEvent* event) {
    // A frameless window's position is also the corner pos() counts from. Pressed at (10, 20) and
    // dragged to (510, 320) on the screen, the window goes to (500, 300).
    if (m_dragging) move(event->globalPos() - m_dragOffset);
}

void WYXMainDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) m_dragging = false;
}

void WYXMainDialog::showDialog() {
    // Placed before show(), so the window does not appear at its old position and then jump.
    if (!isVisible()) moveToDefaultPos();
    show();
    activateWindow();
    raise();
}

void WYXMainDialog::refresh(int) {}

void WYXMainDialog::moveToDefaultPos() { moveToCenter(); }

void WYXMainDialog::setCurrent(bool current) { m_current = current; }

void WYXMainDialog::finish() { hide(); }

void WYXMainDialog::setDialogTitle(QString title) { setWindowTitle(title); }

void WYXMainDialog::moveToCenter() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the window keeps its position.
    if (!screen) return;
    move(DialogPlacement::centred(screen->availableGeometry(), size()));
}

void WYXMainDialog::moveToCorner() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    move(DialogPlacement::corner(screen->geometry(), screen->availableGeometry(), size()));
}

void WYXMainDialog::blockNewActions(int seconds) {
    actionsBlocked = true;
    DelayedCall::start(seconds * 1000, this, [this] { unblockNewActions(); });
}

void WYXMainDialog::unblockNewActions() { actionsBlocked = false; }
