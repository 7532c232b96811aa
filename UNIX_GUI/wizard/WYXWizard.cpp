#include "UNIX_GUI/wizard/WYXWizard.h"

WYXWizard::WYXWizard(QWidget* parent, serviceControler* model, SettingsCache* settings)
    : WYXMainDialog(parent, model), m_settings(settings) {
    resize(600, 420);
}
