#include "UNIX_GUI/windows/WYXDialog.h"

WYXDialog::WYXDialog(QWidget* parent, serviceControler* stateModel, MountDrives* mountDrives)
    : WYXMainDialog(parent, stateModel), m_mountDrives(mountDrives) {
    resize(600, 280);
}

void WYXDialog::showAbout() {
    ++m_aboutShown;
    show();
}
