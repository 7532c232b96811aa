#pragma once
// Stand-in for the setup wizard until it is built: the signals the GUI
// controller listens to, and counts of the refreshes and sign-outs it was
// told of.
// GUI thread.
#include "UNIX_GUI/windows/WYXMainDialog.h"

class SettingsCache;

class WYXWizard : public WYXMainDialog {
    Q_OBJECT
public:
    // Model and settings are borrowed.
    WYXWizard(QWidget* parent, serviceControler* model, SettingsCache* settings);

    void refresh(int) override { ++m_refreshes; }
    void setCurrent(bool current) override { WYXMainDialog::setCurrent(current); }
    void finish() override { WYXMainDialog::finish(); }

    // Re-evaluates the page after a sign-out.
    void signoutWyx() { ++m_signouts; }
    void retranslate() {}
    void updateProxyConfiguration() { ++m_proxyUpdates; }

    int refreshCount() const { return m_refreshes; }
    int signoutCount() const { return m_signouts; }
    int proxyUpdateCount() const { return m_proxyUpdates; }

signals:
    void refreshWYXState();
    void signoutActionSignal();
    // The last login in ISO form, or empty.
    void lastLoggedInSignal(QString lastLogin);

private:
    [[maybe_unused]] SettingsCache* m_settings;
    int m_refreshes = 0;
    int m_signouts = 0;
    int m_proxyUpdates = 0;
};
