#include "UNIX_GUI/windows/WyxModal.h"

#include "UNIX_GUI/windows/DialogPlacement.h"

#include <QCloseEvent>
#include <QScreen>
#include <QShowEvent>

WyxModal::WyxModal(QWidget* parent, serviceControler* model)
    : WYXGeneralDialog(parent, model, Qt::FramelessWindowHint), m_parentWindow(parent) {}

void WyxModal::moveToCenter() {
    if (!m_parentWindow) return;
    const QPoint centred =
        DialogPlacement::centredOver(QRect(m_parentWindow->mapToGlobal(QPoint(0, 0)), m_parentWindow->size()), size());
    // A modal taller than its window would reach off the screen with its title.
    const QScreen* screen = m_parentWindow->screen();
    move(screen ? DialogPlacement::within(screen->availableGeometry(), centred, size()) : centred);
}

QSize WyxModal::fittedInParent(const QSize& wanted) const {
    if (!m_parentWindow) return wanted;
    const int margin = 40;
    const QSize room = m_parentWindow->size() - QSize(margin, margin);
    // A window not laid out yet gives no measure.
    if (room.isEmpty()) return wanted;
    return wanted.boundedTo(room);
}

void WyxModal::showEvent(QShowEvent*) {
    // Shown again after its window was raised, the modal would otherwise
    // stay beneath it where no window manager restacks it, and the window
    // would wait for a modal no one can see.
    raise();
    m_opened = true;
    emit changedVisibilitySignal(true);
}

void WyxModal::closeEvent(QCloseEvent* event) {
    // The event stays accepted, so the window closes.
    event->accept();
    m_opened = false;
    emit changedVisibilitySignal(false);
}
