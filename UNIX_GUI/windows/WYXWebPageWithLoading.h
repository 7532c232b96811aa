#pragma once
// The page of the wizard's modal window: the loading modal is up from the
// start of a load that was announced by showLoadingOnNextLoad until a load
// finishes; ignoreNextLoadFinished lets it stay through one finish (a
// failed load about to be replaced by a local error page). A request of the
// page to close its window empties the page's cookie jar. GUI thread only.
#include "UNIX_GUI/windows/WYXModalLoding.h"
#include "UNIX_GUI/windows/WYXWebPage.h"

#include <memory>

class serviceControler;

class WYXWebPageWithLoading : public WYXWebPage {
    Q_OBJECT
public:
    // The parent window (over which the modal shows) and the controller are
    // borrowed.
    WYXWebPageWithLoading(QWidget* parent, serviceControler* controller);
    ~WYXWebPageWithLoading() override;

    void showLoadingOnNextLoad() override;
    void retranslate() override;
    void ignoreNextLoadFinished() override;

    const WYXModalLoding& loadingModal() const { return *m_loading; }

public slots:
    void onLoadFinished(bool ok);
    void onLoadStarted();
    void onWindowCloseRequested();

private:
    std::unique_ptr<WYXModalLoding> m_loading;
    bool showLoading = false;
    bool ignoreNextFinish = false;
};
