#pragma once
// The setup wizard in process on a state model fed by hand: the model's
// link is stopped, so its state is the test's and every request the wizard
// sends is recorded instead of carried; the modal's local pages come from
// the fake agent's web side (WebViewFixture). The wizard's requests to
// re-evaluate the state reach a small stand-in of the frame: the model
// derives the state again from its flags, then the wizard refreshes.
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/wizard/WYXWizard.h"
#include "tests/UNIX_GUI/WebViewFixture.h"

#include <QLabel>
#include <QStackedWidget>

#include <memory>
#include <ostream>
#include <string>
#include <utility>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

class WizardFixture : public WebViewFixture {
protected:
    using S = serviceControler;

    void SetUp() override {
        WebViewFixture::SetUp();
        model->connectionThread.quit();
        model->connectionThread.wait();
        QCoreApplication::sendPostedEvents();
        giveSession();
        model->isAdmin = true;
        model->startupInfoReceived = true;
        wizard = std::make_unique<WYXWizard>(&parent, model.get(), &settings);
        QObject::connect(model.get(), &serviceControler::dataRequestSignal,
                         [this](RequestContainer request) { requests << request; });
        QObject::connect(model.get(), &serviceControler::setSetupWizardStatusRequestSignal,
                         [this](QString word) { words << word; });
        QObject::connect(model.get(), &serviceControler::getScheduleInfoRequestSignal, [this] { ++scheduleRequests; });
        QObject::connect(model.get(), &serviceControler::getSelectFoldersForBackupRequestSignal,
                         [this] { ++filesRequests; });
        QObject::connect(model.get(), &serviceControler::getQuotaDataRequestSignal, [this] { ++quotaRequests; });
        QObject::connect(model.get(), &serviceControler::createFolderRequestSignal,
                         [this](E_FolderType type, QString passphrase) { createdFolders << qMakePair(int(type), passphrase); });
        QObject::connect(wizard.get(), &WYXWizard::refreshWYXState, [this] {
            ++stateRefreshes;
            if (!frameFollows) return;
            model->updateWyxStat();
            wizard->refresh(-1);
        });
    }
    void TearDown() override {
        wizard.reset();
        WebViewFixture::TearDown();
    }

    // The frame's refresh with the state the test names.
    void enter(S::WYXStat state, S::WYXStat previous) {
        model->previousState = previous;
        model->currentState = state;
        giveSession();
        wizard->refresh(-1);
    }
    // A status report of a device not attached, the state derived as the
    // frame does after each poll.
    void notAttached(const ReportValues& more = {}) {
        model->params.clear();
        poll(withValues(withValues(kNotAttachedReport, {{"productName", "Acme"}}), more));
        model->params["httpSrvPort"] = port();
        wizard->refresh(-1);
    }

    const Ui_WYXWizard& ui() const { return wizard->form(); }
    QString page() const { return ui().stackedMain->currentWidget()->objectName(); }
    // A status line's whole text, as written before eliding.
    static QString statusOf(const QLabel* label) { return label->property("orig_label").toString(); }
    static QString styleStatus(const QWidget* widget) { return widget->property("status").toString(); }
    QString loadingText() const {
        return const_cast<WYXWizard&>(*wizard).loadingModal().findChild<QLabel*>("labelStatus")->text();
    }
    // The requests sent to a path, in order.
    QList<RequestContainer> requestsTo(const QString& path) const {
        QList<RequestContainer> found;
        for (const RequestContainer& request : requests)
            if (request.m_path == path) found << request;
        return found;
    }
    static std::string body(const RequestContainer& request) { return DataSet::toXML(request.m_data); }
    // An answer that arrives for a request.
    static ResponseContainer answer(const std::string& xml, int result = 0) {
        ResponseContainer response;
        response.m_result = result;
        if (!xml.empty()) response.m_data = DataSet::fromXML(xml);
        return response;
    }

    QWidget parent;
    SettingsCache settings;
    std::unique_ptr<WYXWizard> wizard;
    QList<RequestContainer> requests;
    QStringList words;
    int scheduleRequests = 0;
    int filesRequests = 0;
    int quotaRequests = 0;
    QList<QPair<int, QString>> createdFolders;
    int stateRefreshes = 0;
    // Whether a request to re-evaluate runs the frame's pass.
    bool frameFollows = true;
};
