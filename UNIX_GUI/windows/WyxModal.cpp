#include "UNIX_GUI/windows/WyxModal.h"

#include "UNIX_GUI/windows/DialogPlacement.h"

#include <QCloseEvent>
#include <QShowEvent>

WyxModal::WyxModal(QWidget* parent, serviceControler* model)
    : WYXGeneralDialog(parent, model, Qt::FramelessWindowHint), m_parentWindow(parent) {}

void WyxModal::moveToCenter() {
    if (!m_parentWindow) return;
    move(DialogPlacement::centredOver(QRect(m_parentWindow->mapToGlobal(QPoint(0, 0)), m_parentWindow->size()), size()));
}

void WyxModal::showEvent(QShowEvent*) {
    m_opened = true;
    emit changedVisibilitySignal(true);
}

void WyxModal::closeEvent(QCloseEvent* event) {
    // The event stays accepted, so the window closes.
    event->accept();
    m_opened = false;
    emit changedVisibilitySignal(false);
}
