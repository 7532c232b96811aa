#pragma once
// "editFile": asks the agent to open a portal file for editing; when the
// agent does not handle it, the user is told that opening failed. The
// browser gets no answer either way.
#include "UNIX_GUI/tray/ExtensionRequest.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "UNIX_GUI/windows/NotificationManager.h"
#include "db/DataSet.h"

#include <QString>

class serviceControler;

class ExtReqEditFile : public ExtensionRequest {
    Q_OBJECT
public:
    // The model is borrowed and outlives the request.
    ExtReqEditFile(serviceControler& model, QString fileHref, QString folderUid);
    void handleRequest() override;

    const NotificationManager& notificationManager() const { return m_notificationManager; }

public slots:
    void editFileCallback(ResponseContainer theResponse, RequestContainer theRequest);

private:
    serviceControler& m_model;
    NotificationManager m_notificationManager;
    RequestContainer::DataRequestConnection m_connection = RequestContainer::AapiConnection;
    RequestContainer::DataRequestOperation m_operation = RequestContainer::PostOperation;
    QString m_fileHref;
    QString m_folderUid;
    QString m_path = "/status/agent";
    DataSet m_body;
};
