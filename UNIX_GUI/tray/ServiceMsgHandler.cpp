/*
 * Runs a loop of connectivity check, registration and long polling on a worker thread. While polls
 * succeed, listenToServiceMsg keeps the thread busy and each answer is handled before the next
 * request goes out. When a request fails, sendToPipe arms the retry timer and the calls unwind to
 * the event loop, where the timer starts the cycle again from the check. Handling an event has two
 * stages: a direct effect chosen by the event name, then a notification if the map has an entry
 * for that name.
 */
#include "UNIX_GUI/tray/ServiceMsgHandler.h"

#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/windows/NotificationArgument.h"
#include "common/AAPITypes.h"

#include <QFileInfo>

#include <exception>

namespace {

const char kConsumerId[] = "trayIcon";
const char kEventsPath[] = "/status/serverEvents";
const int kRetryMs = 1000;

// A text member of an object; empty when absent.
QString text(const DataSet& object, const char* name) {
    // Absence is tested first, so a caller gets an empty string instead of an exception for a
    // missing member.
    const DataSet member = object.getAttributeNoThrow(name);
    return member == DataSet::NullDataSet ? QString() : QString::fromUtf8(member.value(""));
}

// An integer member; 0 when absent or not a number.
int number(const DataSet& object, const char* name) { return text(object, name).toInt(nullptr, 10); }

// Both commands share this shape and differ in name and parameter class; the consumer id must be
// the same in both, as it ties the polls to the registrations.
DataSet eventCommand(const char* name, const char* paramClass) {
    DataSet command(DataSet::OBJ);
    command.set("type", DataSet("user-defined"));
    command.set("name", DataSet(name));
    DataSet param(DataSet::OBJ, paramClass);
    param.set("consumerId", DataSet(kConsumerId));
    command.set("param", param);
    return command;
}

ServiceMsgHandler* instance = nullptr;

// The user's own agent channel where the platform has one, else none.
std::string userChannelName() {
    QString name;
    return PlatformFactory::GetEventHandler().isMultiUserMode(name) ? name.toUtf8().toStdString() : std::string();
}

}  // namespace

// A listener put in place by setInstance is handed back as it is, without starting its thread.
ServiceMsgHandler* ServiceMsgHandler::createInstance() {
    if (!instance) {
        instance = new ServiceMsgHandler();
        instance->startThread();
    }
    return instance;
}

void ServiceMsgHandler::setInstance(ServiceMsgHandler* listener) { instance = listener; }

// The endless channel lets a poll wait for as long as no event occurs; with a receive time-out a
// quiet period would look like a failed request and cause a new registration.
ServiceMsgHandler::ServiceMsgHandler() : m_connection(nullptr, userChannelName()) {
    m_connection.setEndlessChannel();
    fillMapEventToNotificationId();
}

ServiceMsgHandler::~ServiceMsgHandler() { stopThread(); }

// The object moves before the thread starts, so that the started signal reaches start() on the
// worker thread. Moving requires that the object has no parent.
void ServiceMsgHandler::startThread() {
    moveToThread(&m_thread);
    connect(&m_thread, &QThread::started, this, &ServiceMsgHandler::start);
    m_thread.start(QThread::InheritPriority);
}

// The queued call runs only when the worker is back in its event loop, so wait() blocks for as
// long as a poll does. A failing poll may still arm the timer on its way out; the queued call then
// destroys it on its own thread, as Qt requires for a running timer.
void ServiceMsgHandler::stopThread() {
    if (!m_thread.isRunning()) return;
    // The timer belongs to the worker thread: it goes there, then the thread ends.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_retryTimer.reset();
            m_thread.quit();
        },
        Qt::QueuedConnection);
    m_thread.wait();
}

// A name added here is only registered and polled; it also needs a branch in handleMsgFromService
// or an entry in the notification map to have an effect.
const QStringList& ServiceMsgHandler::eventNames() {
    static const QStringList names = {"uploadStart",     "uploadEnd",      "uploadFailed",
                                      "uploadWillRetry", "startDownload",  "editFile",
                                      "viewFile",        "downloadFailed", "progress",
                                      "uploadPermissionDenied", "logLevelChanged", "openStubFile",
                                      "fileChangeEvent", "proxyConfigurationChanged"};
    return names;
}

// progress, logLevelChanged and proxyConfigurationChanged have no entry on purpose of the lookup
// in handleMsgFromService: they end there without a notification.
void ServiceMsgHandler::fillMapEventToNotificationId() {
    m_eventToNotificationId = {
        {"uploadStart", NotificationDispatcher::notifySavingFile},
        {"uploadEnd", NotificationDispatcher::notifyFileSaved},
        {"uploadFailed", NotificationDispatcher::notifySavingFileFailed},
        {"uploadWillRetry", NotificationDispatcher::notifySavingFileRetry},
        {"startDownload", NotificationDispatcher::notifyOpeningFile},
        {"editFile", NotificationDispatcher::notifyEditingFile},
        {"viewFile", NotificationDispatcher::notifyViewingFile},
        {"downloadFailed", NotificationDispatcher::notifyOpeningFileFailed},
        {"uploadPermissionDenied", NotificationDispatcher::notifySavingPermissionDenied},
        {"openStubFile", NotificationDispatcher::notifyDownloadProgress},
        {"fileChangeEvent", NotificationDispatcher::notifyFileChange},
    };
}

void ServiceMsgHandler::start() {
    // The timer is created here and not in the constructor because a QTimer can only be started
    // and stopped from the thread it lives in.
    m_retryTimer = std::make_unique<QTimer>();
    connect(m_retryTimer.get(), &QTimer::timeout, this, &ServiceMsgHandler::checkConnectivityWithService);
    // Sender and receiver share the worker thread, so this connection is a direct call. A queued
    // one would not be delivered while the polling loop keeps the event loop from running.
    connect(this, &ServiceMsgHandler::handleMsgFromServiceSignal, this, &ServiceMsgHandler::handleMsgFromService);
    checkConnectivityWithService();
}

// Runs once from start() and then on each timer tick until the daemon answers. It returns late
// after a success, because listenToServiceMsg stays in its loop until a poll fails.
void ServiceMsgHandler::checkConnectivityWithService() {
    if (m_connection.SendToBackService("", "/status/agent", AAPI_GET) != 0) {
        // The timer repeats by itself, so a running one is left alone.
        if (!m_retryTimer->isActive()) m_retryTimer->start(kRetryMs);
        return;
    }
    // Must come before the registration: a failure there or in a later poll starts the timer
    // again, and stopping it afterwards would end the retries.
    m_retryTimer->stop();
    emit serviceIsUpSignal();
    if (registerAllEvents()) listenToServiceMsg();
}

// Stops at the first failure, which has already armed the timer; the next successful check begins
// again with the first event.
bool ServiceMsgHandler::registerAllEvents() {
    for (const QString& name : eventNames())
        if (!registerEvent(name)) return false;
    return true;
}

bool ServiceMsgHandler::registerEvent(const QString& name) {
    DataSet command = eventCommand("registerEvent", "eventRegistrationParam");
    // The event id is set through the handle that get returns, which shares its tree with the
    // command, so it ends up in the request.
    command.get("param").set("eventId", DataSet(name.toUtf8().constData()));
    return sendToPipe(command, false);
}

void ServiceMsgHandler::listenToServiceMsg() {
    const DataSet command = eventCommand("consumeEvent", "eventsSessionParam");
    // The command is serialised once and parsed again for every poll, which gives each request a
    // tree of its own.
    const std::string body = DataSet::toXML(command, false, false);
    while (sendToPipe(DataSet::fromXML(body), true)) {
    }
}

// The result tells only whether the request went through. With dispatch false the answer is not
// looked at; with dispatch true an answer that cannot be parsed still returns true, so one bad
// event does not end the polling.
bool ServiceMsgHandler::sendToPipe(DataSet request, bool dispatch) {
    std::string answer;
    if (m_connection.SendToBackService(DataSet::toXML(request, false, false), kEventsPath, AAPI_POST, &answer) != 0) {
        m_retryTimer->start(kRetryMs);
        return false;
    }
    if (!dispatch) return true;
    DataSet event;
    try {
        event = DataSet::fromXML(answer);
    } catch (const std::exception&) {
        // The handler ignores a null event, so the emit below needs no case of its own.
        event = DataSet::NullDataSet;
    }
    emit handleMsgFromServiceSignal(event, true);
    return true;
}

void ServiceMsgHandler::handleMsgFromService(DataSet theResponse, bool isRequestSucceed) {
    if (!isRequestSucceed || theResponse == DataSet::NullDataSet) return;
    const DataSet eventIdMember = theResponse.getAttributeNoThrow("eventId");
    const DataSet params = theResponse.getAttributeNoThrow("params");
    // An event without its id or parameters is ignored; the next poll follows.
    if (eventIdMember == DataSet::NullDataSet || params == DataSet::NullDataSet) return;
    const QString eventId = QString::fromUtf8(eventIdMember.value(""));
    const QString filePath = text(params, "filePath");
    // Notifications about a file are keyed by its path; fileChangeEvent replaces this with one
    // fixed key for whatever file changed.
    QString popupKey = filePath;
    NotificationArgument* fileChange = nullptr;

    if (eventId == QLatin1String("editFile") || eventId == QLatin1String("viewFile")) {
        (void)PlatformFactory::GetFsUtils()->openFileWithDefaultApp(filePath);
    } else if (eventId == QLatin1String("progress")) {
        // number() gives 0 for a missing member, so without this test an event lacking its value
        // would be reported as progress 0.
        if (params.isExist("value")) emit updateProgressSignal(filePath, number(params, "value"));
    } else if (eventId == QLatin1String("logLevelChanged")) {
        // Without a level there is nothing to change.
        if (params.isExist("level")) emit logLevelChangedSignal(number(params, "level"));
    } else if (eventId == QLatin1String("proxyConfigurationChanged")) {
        emit proxyConfigurationChangedSignal();
    } else if (eventId == QLatin1String("fileChangeEvent")) {
        // Allocated only for an event that has a map entry, so the object gets past the lookup
        // below and on to the receiver. Removing that entry would leak it.
        fileChange = new NotificationArgument();
        fileChange->set(filePath, text(params, "fileName"), number(params, "added"), number(params, "updated"),
                        number(params, "deleted"), number(params, "newFolderShared"),
                        number(params, "secondsElapsed"));
        popupKey = "fileChangeEvent";
    }

    const auto id = m_eventToNotificationId.constFind(eventId);
    if (id == m_eventToNotificationId.constEnd()) return;
    // The void pointer carries no type: the receiver has to derive it from the notification id.
    // Other events pass the bare file name, "b.txt" for "/a/b.txt".
    void* argument = fileChange ? static_cast<void*>(fileChange)
                                : static_cast<void*>(new QString(QFileInfo(filePath).fileName()));
    emit incomingNotificationSignal(popupKey, id.value(), argument);
}
