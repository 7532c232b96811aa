/*
 * Serves a single browser request per process. Two agent queries go out together, their callbacks
 * fill the members, and whichever answer arrives second starts the checks. Only when the agent's
 * side passes is the browser's message read, compared with the signed-in server and user, and
 * handed to a request object. A refusal and a finished request both end in the same delayed quit.
 */
#include "UNIX_GUI/tray/AppBrowswerExtension.h"

#include "UNIX_GUI/tray/ExtReqEditFile.h"
#include "UNIX_GUI/tray/ExtReqFileAssociation.h"
#include "UNIX_GUI/tray/ExtensionMsg.h"
#include "UNIX_GUI/tray/PlatformFactory.h"

#include <QTimer>

#include <cstring>

namespace {

const int kQuitDelayMs = 250;

QString textOf(const DataSet& object, const char* name) { return QString::fromUtf8(object.get(name).value("")); }

}  // namespace

const char* const AppBrowswerExtension::kExtensionOrigin = "chrome-extension://kdmclgbnjfhpoegcaphoiebmanihjfpl/";

bool AppBrowswerExtension::isExtensionMode(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], kExtensionOrigin) == 0) return true;
    return false;
}

AppBrowswerExtension::AppBrowswerExtension(int& argc, char** argv) : AppGeneral(argc, argv), m_model(false, false) {}

// Takes the translator out while the application object is still whole; the call changes nothing
// when none was installed.
AppBrowswerExtension::~AppBrowswerExtension() { removeTranslator(&m_translator); }

bool AppBrowswerExtension::doBeforeExec() {
    AppGeneral::doBeforeExec();
    // The callbacks are named by string, so a renamed slot must be renamed here too; the compiler
    // does not compare them.
    m_model.dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::GetOperation,
                                         "/config/agent", DataSet(), this, "configResolveCallback"));
    m_model.dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::GetOperation,
                                         "/status/services/ZovraPortal", DataSet(), this,
                                         "connectionResolveCallback"));
    return true;
}

void AppBrowswerExtension::configResolveCallback(ResponseContainer theResponse, RequestContainer) {
    const DataSet& data = theResponse.m_data;
    // A null answer is passed on as a null login, so the attribute is looked up only in a real
    // object.
    const DataSet login = data == DataSet::NullDataSet ? data : data.getAttributeNoThrow("serverLogin");
    // All or nothing: one absent value, such as the user name, leaves all three members at their
    // defaults and marks the configuration as missing.
    if (data != DataSet::NullDataSet && data.isExist("editOnlineEnabled") && login != DataSet::NullDataSet &&
        login.isExist("srvname") && login.isExist("username")) {
        m_serverName = textOf(login, "srvname");
        m_userName = textOf(login, "username");
        m_editOnlineEnabled = data.get("editOnlineEnabled").boolValue(false);
    } else {
        m_configMissing = true;
    }
    // Counted after a bad answer too, otherwise the process would wait for a second answer that
    // had already come.
    countAnswer();
}

void AppBrowswerExtension::connectionResolveCallback(ResponseContainer theResponse, RequestContainer) {
    const DataSet& data = theResponse.m_data;
    if (data != DataSet::NullDataSet && data.isExist("connectionState"))
        m_connectionState = textOf(data, "connectionState");
    else
        m_configMissing = true;
    countAnswer();
}

void AppBrowswerExtension::countAnswer() {
    // The test is for exactly 2, so the answers may come in either order and the request still
    // starts once.
    if (++m_answers == 2) startRequest();
}

void AppBrowswerExtension::startRequest() {
    if (m_configMissing) return handlerequestDenied("missing configuration");
    if (!m_editOnlineEnabled) return handlerequestDenied("feature is disabled");
    if (m_connectionState != QLatin1String("Connected")) return handlerequestDenied("user not connected");

    ExtensionMsg message;
    message.getMessage();
    // Both sides are lowered, so "HOST" in the message matches "host" from the agent.
    if (message.parameter("host").toLower() != m_serverName.toLower()) return handlerequestDenied("incompatible host");
    if (message.parameter("userName").toLower() != m_userName.toLower())
        return handlerequestDenied("incompatible user");

    const QString fileHref = message.parameter("fileHref");
    ExtensionRequest* request = nullptr;
    if (message.kind() == QLatin1String("getDefaultApp")) {
        request = new ExtReqFileAssociation(fileHref);
    } else if (message.kind() == QLatin1String("editFile")) {
        request = new ExtReqEditFile(m_model, fileHref, message.parameter("folderUid"));
        // This mode's notices are always in English.
        (void)m_translator.load(PlatformFactory::GetFsUtils()->getResPath() + "/translations/tray_icon_en.qm");
        installTranslator(&m_translator);
    } else {
        return handlerequestDenied("unknown request");
    }
    // Connected before the request is handled, so that a request ending inside handleRequest is
    // still heard and the process quits.
    connect(request, &ExtensionRequest::requestEnd, this, &AppBrowswerExtension::endRequest);
    request->handleRequest();
}

void AppBrowswerExtension::handlerequestDenied(const QString& reason) {
    ExtensionMsg("requestDenied", reason).sendMessage();
    // Quitting by timer keeps the event loop running for a while after the answer was sent.
    QTimer::singleShot(kQuitDelayMs, this, &QCoreApplication::quit);
}

void AppBrowswerExtension::endRequest() { QTimer::singleShot(kQuitDelayMs, this, &QCoreApplication::quit); }
