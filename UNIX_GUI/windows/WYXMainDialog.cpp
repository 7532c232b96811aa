#include "UNIX_GUI/windows/WYXMainDialog.h"

WYXMainDialog::WYXMainDialog(QWidget* parent, serviceControler* model)
    : QDialog(parent, Qt::FramelessWindowHint), m_model(model) {}

void WYXMainDialog::showDialog() {
    if (!isVisible()) moveToDefaultPos();
    show();
    activateWindow();
    raise();
}

void WYXMainDialog::refresh(int) { ++m_refreshCount; }

void WYXMainDialog::finish() { hide(); }
