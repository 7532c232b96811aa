#pragma once
// Shell command 32: the settings (type 0) or restore (type 1) window in its
// own process, which ends when the window is closed. Any other type ends at
// once. A line "raise" on standard input brings the window to the front.
// GUI thread.
#include "UNIX_GUI/shellExt/commands/WYXCommand.h"
#include "UNIX_GUI/windows/SettingsDialog.h"

#include <QByteArray>

#include <memory>

class QSocketNotifier;

class CmdShowDialog : public WYXCommand {
    Q_OBJECT
public:
    explicit CmdShowDialog(int dialogType);
    ~CmdShowDialog() override;

    void makeRequest() override;
    const SettingsDialog* dialog() const { return m_settings.get(); }

public slots:
    void onExit();

private:
    void readRequests();

    int m_dialogType;
    std::unique_ptr<SettingsDialog> m_settings;
    std::unique_ptr<QSocketNotifier> m_requests;
    QByteArray m_pending;
};
