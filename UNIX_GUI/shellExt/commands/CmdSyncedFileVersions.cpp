/*
 * Asks the agent for a synced file's portal address and opens that page with the versions suffix.
 * The command ends ok when the browser reports the page opened; after a bad answer takeUrl has
 * already closed it with an error.
 */
#include "UNIX_GUI/shellExt/commands/CmdSyncedFileVersions.h"

#include "cli/FormatXml.h"

CmdSyncedFileVersions::CmdSyncedFileVersions(QString path) : WYXCommand(std::move(path)), m_browser(&m_controller) {
    connect(&m_browser, &WebBrowser::urlOpened, this, &CmdSyncedFileVersions::onUrlOpened);
}

void CmdSyncedFileVersions::makeRequest() {
    postCloudSync(DataSet::fromXML(FormatXml::formatCloudSyncCommand("getCumuloUrl", m_path, false, QString(), false)),
                  "syncedFileVersionsResponse");
}

void CmdSyncedFileVersions::syncedFileVersionsResponse(ResponseContainer response, RequestContainer) {
    QString url;
    if (takeUrl(response.m_data, url)) m_browser.openUrl(url + "&GUI_fmVersions=true");
}

void CmdSyncedFileVersions::onUrlOpened() { close(CloseReasonOk, QString()); }
