#include "UNIX_GUI/shellExt/commands/CmdShowDialog.h"

#include <QSocketNotifier>

#include <sys/stat.h>
#include <unistd.h>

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
    // Requests come only through the pipe the tray starts this child with;
    // a closed standard input may have been reused by another descriptor.
    struct stat input {};
    if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISFIFO(input.st_mode)) return;
    m_requests = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(m_requests.get(), &QSocketNotifier::activated, this, &CmdShowDialog::readRequests);
}

void CmdShowDialog::readRequests() {
    char buffer[256];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
        // The starter is gone or never writes: nothing more will come.
        m_requests->setEnabled(false);
        return;
    }
    m_pending.append(buffer, static_cast<int>(got));
    // Only short lines are asked for; a longer run of bytes is no request.
    if (m_pending.size() > 1024 && !m_pending.contains('\n')) m_pending.clear();
    for (int end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        if (line == "raise") {
            m_settings->showNormal();
            m_settings->showDialog();
        }
    }
}

void CmdShowDialog::onExit() { WYXCommand::close(CloseReasonOk, QString()); }
