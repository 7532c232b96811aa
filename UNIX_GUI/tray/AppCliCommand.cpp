/*
 * The constructor parses the command line and creates the model only if that succeeds, so a null
 * model later means a refused command. A request on the agent's channel is sent at once, while the
 * HTTP channel and the connection info first wait for the model to have a GUI session. Answer,
 * failure and time-out all meet in finish, which prints one line and sets the exit status.
 */
#include "UNIX_GUI/tray/AppCliCommand.h"

#include <QFile>
#include <QTextStream>

#include <exception>

namespace {

void printLine(const QString& line) { QTextStream(stdout) << line << "\n" << Qt::flush; }

void printUsage() {
    printLine("usgae : ZOVRAAgent.exe operation api contentSource [connection]");
    printLine("\t protocol: put/get/delete/post/session \r\n");
    printLine("\t uri: '/status/..' '/config/..'  \r\n");
    printLine("\t contentSroce: file path or raw xml");
    printLine("\t connection (optional): http/aapic - default is aapic ");
}

// A null set prints as an empty line and is not passed to toXML.
QString compact(const DataSet& data) {
    return data == DataSet::NullDataSet ? QString() : QString::fromStdString(DataSet::toXML(data));
}

}  // namespace

AppCliCommand::AppCliCommand(int& argc, char** argv) : AppGeneral(argc, argv) {
    if (!parse(argc, argv)) return;
    m_model = std::make_unique<serviceControler>(true, false);
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, &AppCliCommand::timeout);
    // One single-shot timer covers both waits: time spent waiting for the session is taken from
    // the time left for the answer.
    m_timeout.start(kTimeoutMs);
}

AppCliCommand::~AppCliCommand() = default;

bool AppCliCommand::parse(int argc, char** argv) {
    // Raised to upper case, so "get" and "GET" name the same operation.
    const QString word = argc > 1 ? QString::fromUtf8(argv[1]).toUpper() : QString();
    static const struct {
        const char* word;
        RequestContainer::DataRequestOperation operation;
    } kOperations[] = {{"POST", RequestContainer::PostOperation},
                       {"DELETE", RequestContainer::DeleteOperation},
                       {"PUT", RequestContainer::PutOperation},
                       {"GET", RequestContainer::GetOperation}};
    bool known = word == QLatin1String("CONNECTIONINFO");
    for (const auto& operation : kOperations) {
        if (word != QLatin1String(operation.word)) continue;
        m_operation = operation.operation;
        known = true;
    }
    if (argc > 1 && !known) printLine("Wrong operation " + QString::fromUtf8(argv[1]) + ". must be put/get/delete/post");
    // argc includes the program name, so a path and a content argument are both required; an empty
    // content argument passes and leaves the body as it was constructed.
    if (argc < 4 || !known) {
        printUsage();
        return false;
    }
    if (word == QLatin1String("CONNECTIONINFO")) {
        m_connectionInfo = true;
        return true;
    }
    m_path = QString::fromUtf8(argv[2]);
    const QString source = QString::fromUtf8(argv[3]);
    QString content;
    // A leading '<' marks raw XML; other non-empty text is taken as a file name.
    if (source.startsWith('<')) {
        content = source;
    } else if (!source.isEmpty()) {
        QFile file(source);
        if (file.open(QIODevice::ReadOnly)) {
            QByteArray bytes = file.readAll();
            const int nul = bytes.indexOf('\0');
            // Keeps only what precedes the first NUL: with a NUL at index 5, five bytes remain.
            if (nul >= 0) bytes.truncate(nul);
            content = QString::fromLatin1(bytes);
        }
    }
    if (!content.isEmpty()) {
        try {
            m_body = DataSet::fromXML(content.toUtf8().toStdString());
        } catch (const std::exception& e) {
            // Malformed XML refuses the whole command, so no model is created and nothing is sent.
            printLine(QString::fromUtf8(e.what()));
            return false;
        }
    }
    if (argc > 4 && QString::fromUtf8(argv[4]).toUpper() == QLatin1String("HTTP"))
        m_connection = RequestContainer::HttpConnection;
    return true;
}

bool AppCliCommand::doBeforeExec() {
    if (!m_model) return false;
    AppGeneral::doBeforeExec();
    // The connection info waits even on the default channel, because the session it prints comes
    // from the model.
    if (!m_connectionInfo && m_connection == RequestContainer::AapiConnection) {
        execCliCommandAsync();
        return true;
    }
    connect(m_model.get(), &serviceControler::updateWyxInfoResponseSignal, this,
            &AppCliCommand::updateWyxInfoResponse);
    return true;
}

void AppCliCommand::updateWyxInfoResponse(bool success) {
    if (!success) {
        finish("Failed to connect to service", 1);
        return;
    }
    // A successful report may come before the session is known; keep listening then, with the
    // time-out as the limit.
    if (m_model->guiSession.isEmpty()) return;
    if (m_connectionInfo) {
        DataSet info(DataSet::OBJ);
        info.set("serverType", DataSet(m_model->getParam("serverType", false).toUtf8().constData()));
        info.set("session", DataSet(m_model->guiSession.toUtf8().constData()));
        info.set("port", DataSet(m_model->getParam("httpSrvPort", false).toUtf8().constData()));
        finish(compact(info), 0);
        return;
    }
    // Disconnected before sending, since a later report would otherwise send the same request
    // again.
    disconnect(m_model.get(), &serviceControler::updateWyxInfoResponseSignal, this,
               &AppCliCommand::updateWyxInfoResponse);
    execCliCommandAsync();
}

void AppCliCommand::execCliCommandAsync() {
    m_model->dataRequest(RequestContainer(m_connection, m_operation, m_path, m_body, this, "execCliCommandCallback"));
}

void AppCliCommand::execCliCommandCallback(ResponseContainer response, RequestContainer) {
    if (response.m_result != 0)
        finish("Operation failed with error " + QString::number(response.m_result), 1);
    else
        finish(compact(response.m_data), 0);
}

void AppCliCommand::timeout() { finish("Operation timed out", 1); }

void AppCliCommand::finish(const QString& line, int status) {
    // Stopped first, so that the time-out cannot print a second line after the answer.
    m_timeout.stop();
    printLine(line);
    // This is the application's own exit: it tells the event loop to end with this status and then
    // returns to the caller.
    exit(status);
}
