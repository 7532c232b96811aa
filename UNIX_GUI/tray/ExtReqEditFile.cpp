/*
 * Passes one edit request of the browser on to the agent and reports a failure to the user. The
 * constructor only stores the link and folder; handleRequest builds the body and sends it off, and
 * the request object then waits for editFileCallback. That slot ends the request on success and
 * failure alike, which also schedules the object's deletion.
 */
#include "UNIX_GUI/tray/ExtReqEditFile.h"

#include "UNIX_GUI/tray/serviceControler.h"

#include <QUrl>

ExtReqEditFile::ExtReqEditFile(serviceControler& model, QString fileHref, QString folderUid)
    : m_model(model),
      m_notificationManager(&model, nullptr),
      m_fileHref(std::move(fileHref)),
      m_folderUid(std::move(folderUid)) {}

void ExtReqEditFile::handleRequest() {
    m_body = DataSet(DataSet::OBJ);
    m_body.set("type", DataSet("user-defined"));
    m_body.set("name", DataSet("editFile"));
    DataSet param(DataSet::OBJ, "editFileParams");
    param.set("fileHref", DataSet(m_fileHref.toUtf8().constData()));
    param.set("folderUid", DataSet(m_folderUid.toUtf8().constData()));
    m_body.set("param", param);
    // The slot is given by name: renaming editFileCallback means changing this string too.
    m_model.dataRequest(RequestContainer(m_connection, m_operation, m_path, m_body, this, "editFileCallback"));
}

void ExtReqEditFile::editFileCallback(ResponseContainer theResponse, RequestContainer) {
    const DataSet& data = theResponse.m_data;
    // A failed call, an empty answer and a missing "handled" all count as not handled; the checks
    // come before get() so that it is asked only for a key that exists.
    const bool handled = theResponse.m_result == 0 && data != DataSet::NullDataSet && data.isExist("handled") &&
                         data.get("handled").boolValue(false);
    if (!handled) {
        // "docs/my%20plan.txt" is shown as "my plan.txt"; without a slash lastIndexOf gives -1, so
        // mid(0) keeps the whole text.
        const QString name = m_fileHref.mid(m_fileHref.lastIndexOf('/') + 1);
        m_notificationManager.setArgument(QUrl::fromPercentEncoding(name.toUtf8()));
        m_notificationManager.processNotification(NotificationDispatcher::notifyOpeningFileFailed, false);
    }
    finishRequestHandling();
}
