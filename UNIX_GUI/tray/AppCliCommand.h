#pragma once
// zovra-tray's request mode: sends one raw request given on the command
// line (operation, path, content as raw XML or a file, optional "http"
// channel) through its own state model, prints the answer as one line of
// compact XML and ends; "connectioninfo" prints the server type, the GUI
// session and the web server's port instead. Every wait ends after 10 s.
// Exit status 0 after an answer, 1 after a usage error, a failure, an
// unreachable agent or the time-out. GUI thread.
#include "UNIX_GUI/tray/AppGeneral.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QString>
#include <QTimer>

#include <memory>

class AppCliCommand : public AppGeneral {
    Q_OBJECT
public:
    AppCliCommand(int& argc, char** argv);
    ~AppCliCommand() override;

    // False (nothing sent) when the command line was refused.
    bool doBeforeExec() override;

    static const int kTimeoutMs = 10000;

public slots:
    void updateWyxInfoResponse(bool success);
    void execCliCommandCallback(ResponseContainer response, RequestContainer request);
    void timeout();

private:
    bool parse(int argc, char** argv);
    void execCliCommandAsync();
    void finish(const QString& line, int status);

    std::unique_ptr<serviceControler> m_model;
    RequestContainer::DataRequestConnection m_connection = RequestContainer::AapiConnection;
    RequestContainer::DataRequestOperation m_operation = RequestContainer::GetOperation;
    QString m_path;
    DataSet m_body;
    bool m_connectionInfo = false;
    QTimer m_timeout;
};
