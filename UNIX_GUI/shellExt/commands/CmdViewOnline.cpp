/*
 * Turns either a local path or a cloud folder id into a portal address and opens it in the
 * browser. A path goes through the controller's own request, an id through the list of folders not
 * synced here, and both routes meet in viewOnlineResponse. The browser's urlOpened signal then
 * ends the command.
 */
#include "UNIX_GUI/shellExt/commands/CmdViewOnline.h"

#include "cli/FormatXml.h"
#include "common/StringUtils.h"

#include <QFileInfo>

CmdViewOnline::CmdViewOnline(QString path) : WYXCommand(std::move(path)), m_browser(&m_controller) {
    connect(&m_controller, &serviceControler::viewOnlineResponseSignal, this, &CmdViewOnline::viewOnlineResponse);
    connect(&m_browser, &WebBrowser::urlOpened, this, &CmdViewOnline::onUrlOpened);
}

void CmdViewOnline::makeRequest() {
    // On success the id stays in m_folderId, where the list's answer is matched against it.
    if (StringUtils::s2i64(m_path.toUtf8().toStdString(), m_folderId)) {
        postCloudSync(FormatXml::formatMethodWithNoParams("getNotSyncedFoldersList"), "notSyncedFoldersListResponse");
        return;
    }
    m_controller.viewOnlineRequest(m_path);
}

void CmdViewOnline::notSyncedFoldersListResponse(ResponseContainer response, RequestContainer) {
    QString address;
    const DataSet list = response.m_data;
    if (list != DataSet::NullDataSet) {
        for (auto it = list.begin(); !it.atEnd(); ++it) {
            const DataSet entry = (*it).getPathNoThrow("folderEntry");
            long long id = 0;
            if (entry == DataSet::NullDataSet || !entry.getOptionalInt64Val("id", id) || id != m_folderId) continue;
            std::string url;
            entry.getOptionalStringVal("cumuloUrl", url);
            address = QString::fromStdString(url);
            break;
        }
    }
    // Builds an answer with the same fields the agent's has, so takeUrl handles both routes; with
    // no address found, rc carries the error text for the user.
    DataSet answer(DataSet::OBJ);
    if (!address.isEmpty()) {
        answer.set("rc", DataSet("Ok"));
        answer.set("url", DataSet(("?GUI_openFmFolder=" + StringUtils::urlEncode(address.toStdString(), false)).c_str()));
    } else {
        answer.set("rc", DataSet(("Browse online failed (folderID " + m_path + ")").toUtf8().constData()));
        answer.set("url", DataSet(""));
    }
    viewOnlineResponse(answer);
}

void CmdViewOnline::viewOnlineResponse(DataSet res) {
    QString url;
    if (!takeUrl(res, url)) return;
    // The disk is asked when the answer comes, so a path deleted since the request counts as no
    // folder and gets the suffix.
    if (!QFileInfo(m_path).isDir()) url += "&GUI_fmPreview=true";
    m_browser.openUrl(url);
}

void CmdViewOnline::onUrlOpened() { close(CloseReasonOk, QString()); }
