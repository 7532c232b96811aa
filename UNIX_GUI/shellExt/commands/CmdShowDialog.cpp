#include "UNIX_GUI/shellExt/commands/CmdShowDialog.h"

CmdShowDialog::CmdShowDialog(int dialogType) : WYXCommand(QString()), m_dialogType(dialogType) {}

CmdShowDialog::~CmdShowDialog() = default;

void CmdShowDialog::makeRequest() {
    if (m_dialogType != SettingsDialog::DialogTypeSettings && m_dialogType != SettingsDialog::DialogTypeRestore) {
        onExit();
        return;
    }
    m_settings = std::make_unique<SettingsDialog>(nullptr, &m_controller,
                                                  static_cast<SettingsDialog::E_DialogType>(m_dialogType));
    connect(m_settings.get(), &SettingsDialog::notifyOnExit, this, &CmdShowDialog::onExit);
    m_settings->showDialog();
}

void CmdShowDialog::onExit() { WYXCommand::close(CloseReasonOk, QString()); }
