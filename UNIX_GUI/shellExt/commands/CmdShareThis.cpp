/*
 * Requests a URL for the path and opens it in the browser.
 */
#include "UNIX_GUI/shellExt/commands/CmdShareThis.h"

CmdShareThis::CmdShareThis(QString path) : WYXCommand(std::move(path)), m_browser(&m_controller) {
    connect(&m_controller, &serviceControler::shareThisResponseSignal, this, &CmdShareThis::shareThisResponse);
    connect(&m_browser, &WebBrowser::urlOpened, this, &CmdShareThis::onUrlOpened);
}

void CmdShareThis::makeRequest() { m_controller.shareThisRequest(m_path); }

void CmdShareThis::shareThisResponse(DataSet res) {
    QString url;
    // The command stays open after this call; the browser's urlOpened signal closes it through
    // onUrlOpened.
    if (takeUrl(res, url)) m_browser.openUrl(url);
}

void CmdShareThis::onUrlOpened() { close(CloseReasonOk, QString()); }
