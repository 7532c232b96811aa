/*
 * Ties a loading modal to the page's own load signals. Two flags steer it: showLoading arms the
 * modal for announced loads, and ignoreNextFinish swallows one finish. A finish that is not
 * swallowed closes the modal and disarms it, so later loads run without it until announced again.
 */
#include "UNIX_GUI/windows/WYXWebPageWithLoading.h"

WYXWebPageWithLoading::WYXWebPageWithLoading(QWidget* parent, serviceControler* controller)
    : WYXWebPage(parent), m_loading(std::make_unique<WYXModalLoding>(parent, controller)) {
    connect(this, &QWebPage::loadFinished, this, &WYXWebPageWithLoading::onLoadFinished);
    connect(this, &QWebPage::loadStarted, this, &WYXWebPageWithLoading::onLoadStarted);
    connect(this, &QWebPage::windowCloseRequested, this, &WYXWebPageWithLoading::onWindowCloseRequested);
}

// The page's own destructor stops a running load and reports it finished,
// after the loading modal has gone.
WYXWebPageWithLoading::~WYXWebPageWithLoading() { disconnect(this, nullptr, this, nullptr); }

void WYXWebPageWithLoading::showLoadingOnNextLoad() { showLoading = true; }

void WYXWebPageWithLoading::retranslate() { m_loading->retranslate(); }

void WYXWebPageWithLoading::ignoreNextLoadFinished() { ignoreNextFinish = true; }

void WYXWebPageWithLoading::onLoadStarted() {
    if (!showLoading) return;
    m_loading->open();
    m_loading->setInfo(tr("IDS_PLEASE_WAIT"));
    m_loading->setVisible(m_loading->isOpened());
}

void WYXWebPageWithLoading::onLoadFinished(bool) {
    // Returning early leaves showLoading set as well, so the load that replaces the failed one
    // still counts as announced.
    if (ignoreNextFinish) {
        ignoreNextFinish = false;
        return;
    }
    m_loading->close();
    showLoading = false;
}

void WYXWebPageWithLoading::onWindowCloseRequested() { cleanAllCookies(); }
