#include "UNIX_GUI/windows/WebBrowser.h"

#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/DelayedCall.h"
#include "cli/FormatXml.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTextStream>
#include <QUrl>

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

WebBrowser::WebBrowser(serviceControler* controller) : m_controller(controller) {}

// A one-shot command ends as soon as the browser was asked to open the page,
// usually before the browser has read it: the page outlives the opener by
// its life time, removed by a process of its own. That process keeps none of
// the opener's standard streams, or whoever reads the command's output would
// wait out the page's life for its end.
WebBrowser::~WebBrowser() {
    for (const QString& path : m_ticketPages)
        if (!removeLater(path, kTicketPageLifeMs / 1000)) QFile::remove(path);
}

// posix_spawn rather than QProcess: Qt allocates in its fork child, which
// hangs when another thread held the allocator's lock at the fork. The
// shell starts the waiting remover in the background and ends at once, so
// it is reaped here and the remover goes to init; the path stays an
// argument, never part of the command text.
bool WebBrowser::removeLater(const QString& path, int seconds) {
    QByteArray shell("/bin/sh");
    QByteArray option("-c");
    QByteArray command("(sleep \"$1\"; rm -f -- \"$2\") &");
    QByteArray name("sh");
    QByteArray delay = QByteArray::number(seconds);
    QByteArray file = QFile::encodeName(path);
    char* const argv[] = {shell.data(), option.data(), command.data(), name.data(), delay.data(), file.data(), nullptr};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    int rc = 0;
    for (int stream = 0; stream < 3 && rc == 0; ++stream)
        rc = posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, shell.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WebBrowser::isAddressFound(const QString& rc) {
    return rc == QLatin1String("Ok") || rc == QLatin1String("success");
}

void WebBrowser::openUrl(QString path) {
    const QString own = "https://" + m_controller->getParam("serverName", false);
    if (path.startsWith(own + "/") || path.startsWith(own + "?")) {
        path = path.mid(own.size());
    } else if (path.startsWith(QLatin1String("https://")) || path.startsWith(QLatin1String("http://"))) {
        QDesktopServices::openUrl(QUrl(path));
        emit urlOpened();
        return;
    }
    // A second call before the first answer replaces the target of both.
    m_targetPath = path;
    ServerConnection& connection = m_controller->serverConnection;
    if (connection.m_mode == 2) {
        const QStringList parts = connection.m_server.split('@', Qt::SkipEmptyParts);
        QString serverName = connection.m_server;
        QString realm;
        if (connection.m_server.contains('@') && parts.size() >= 2) {
            serverName = parts[0];
            realm = parts[1];
        }
        requestTicket(FormatXml::formatGetKerberosTicket(serverName.toStdString(), realm.toStdString()),
                      "getKerberosTicketResponse");
        return;
    }
    if (m_controller->isAdmin) {
        requestTicket(FormatXml::formatMethodWithNoParams("getSSOTicket"), "getSSOTicketResponse");
        return;
    }
    openPlain();
}

void WebBrowser::requestTicket(const DataSet& body, const char* slot) {
    m_controller->dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::PostOperation,
                                               "/status/device", body, this, slot));
}

QString WebBrowser::ticketOf(const DataSet& answer) {
    if (answer == DataSet::NullDataSet || !answer.isExist("ticket")) return QString();
    return QString::fromUtf8(answer.getAttributeNoThrow("ticket").value(""));
}

void WebBrowser::getKerberosTicketResponse(ResponseContainer response, RequestContainer) {
    if (ticketOf(response.m_data).isEmpty()) {
        openPlain();
        return;
    }
    openBrowserWithTicket(response.m_data, m_controller->serverConnection.serverNameBeforeAt(), "kerberosTicket");
}

void WebBrowser::getSSOTicketResponse(ResponseContainer response, RequestContainer) {
    if (ticketOf(response.m_data).isEmpty()) {
        openPlain();
        return;
    }
    openBrowserWithTicket(response.m_data, m_controller->getParam("serverName", false), "zovra_ticket");
}

void WebBrowser::openPlain() {
    QDesktopServices::openUrl(QUrl("https://" + m_controller->getParam("serverName", false) + m_targetPath));
    emit urlOpened();
}

void WebBrowser::openBrowserWithTicket(DataSet answer, QString server, QString ticketField) {
    const QString target = "https://" + server + "/Portalia/sso";
    // Not the shared temporary folder: the ticket signs the user in.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    QTemporaryFile page(folder + "/XXXXXX.htm");
    page.setAutoRemove(false);
    if (folder.isEmpty() || !page.open()) {
        // Waiting shell commands need an answer: the page unsigned.
        openPlain();
        return;
    }
    {
        QTextStream out(&page);
        out << "<!doctype html>\n"
            << "<!-- saved from url=(0014)about:internet -->\r\n"
            << "<html> <head> <script>\n"
            << "function _onload(){document.getElementById(\"sForm\").submit();}\n"
            << "</script> </head> <body onload = \"_onload()\">\n"
            << "<form id=\"sForm\" method=\"POST\" action=\"" << target.toHtmlEscaped() << "\">\n"
            << "<input type=\"hidden\" name=\"targeturi\" value=\"" << m_targetPath.toHtmlEscaped() << "\"/>\n"
            << "<input type=\"hidden\" name=\"" << ticketField << "\" value=\"" << ticketOf(answer).toHtmlEscaped()
            << "\"/>\n"
            << "</form> </body> </html>\n";
    }
    const QString path = QFileInfo(page).absoluteFilePath();
    page.close();
    m_ticketPages << path;
    DelayedCall::start(kTicketPageLifeMs, this, [this, path] { removeTicketPage(path); });
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    emit urlOpened();
}

void WebBrowser::removeTicketPage(const QString& path) {
    QFile::remove(path);
    m_ticketPages.removeAll(path);
}
