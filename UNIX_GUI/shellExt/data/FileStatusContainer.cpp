/*
 * Answers overlay questions from a map of recent records and asks the agent about the rest. A
 * request either emits getResponseSignal at once or posts a question, and the reply comes to a
 * slot of this object that the request names by string. That slot takes the path from the request
 * that travels with the reply, builds a record and hands it to insert, which stores it and then
 * emits. On a portal, a first reply of FileIconNone leads to a second question before anything is
 * stored.
 */
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"

#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "cli/FormatXml.h"
#include "db/DBException.h"

#include <QFileInfo>

namespace {

const QString kNone = QStringLiteral("FileIconNone");

// The text of an answer's member; absent (null answer, missing member, not
// a value) reads as empty and found stays false.
QString answerValue(const DataSet& answer, const char* name, bool* found = nullptr) {
    if (found) *found = false;
    try {
        DataSet member = answer.getAttributeNoThrow(name);
        if (member == DataSet::NullDataSet) return QString();
        const QString value = QString::fromUtf8(member.value());
        if (found) *found = true;
        return value;
    } catch (const DBException&) {
        return QString();
    }
}

// An absent or empty member becomes FileIconNone, so a null or unreadable answer still yields a
// state that can be stored and signalled.
QString stateOf(const DataSet& answer) {
    const QString state = answerValue(answer, "FileOverlayIcon");
    return state.isEmpty() ? kNone : state;
}

// The match is exact: "true" gives true, while "True", "1" or a missing member gives false.
bool flagOf(const DataSet& answer, const char* name) { return answerValue(answer, name) == QLatin1String("true"); }

QString requestedPath(const RequestContainer& request) {
    try {
        return QString::fromUtf8(request.m_data.get("param/path").value());
    } catch (const DBException&) {
        return QString();
    }
}

}  // namespace

FileStatusContainer::FileStatusContainer(serviceControler* controller) : m_controller(controller) {
    // The handle is kept so that updateWyxInfoResponse can cut this connection after the first
    // answer. The session signal below stays connected, so each successful session response
    // announces the container again.
    m_firstInfo = connect(m_controller, &serviceControler::updateWyxInfoResponseSignal, this,
                          &FileStatusContainer::updateWyxInfoResponse);
    connect(m_controller, &serviceControler::getSessionResponseSignal, this, &FileStatusContainer::init);
}

FileStatusContainer::~FileStatusContainer() = default;

bool FileStatusContainer::isReady() const { return !m_controller->guiSession.isEmpty(); }

void FileStatusContainer::init(bool success) {
    if (success) emit fileStatusContainerInitiated();
}

void FileStatusContainer::updateWyxInfoResponse(bool) {
    disconnect(m_firstInfo);
    // A nas is announced here because getRequest serves it without a session; other server types
    // are announced through init.
    if (m_controller->getParam(QStringLiteral("serverType"), false) == QLatin1String("nas"))
        emit fileStatusContainerInitiated();
}

const FileStatus* FileStatusContainer::fresh(const QString& path, unsigned maxAge) const {
    // The limit is inclusive: an age of 5 passes kDirectSeconds but not kReuseSeconds, so
    // getDirect still returns a record that getRequest would ask about again.
    auto found = cache.find(path);
    if (found == cache.end() || found->second->ageSeconds() > maxAge) return nullptr;
    return found->second.get();
}

FileStatus* FileStatusContainer::getDirect(QString path) {
    if (const FileStatus* record = fresh(path, kDirectSeconds)) return const_cast<FileStatus*>(record);
    getRequest(path);
    return nullptr;
}

void FileStatusContainer::getRequest(QString path) {
    TRAY_LOG(LogPriorityTrace, "Get request for path:" + path);
    // The test is strict, so 1000 records stay and 1001 are dropped together. Dropping them also
    // ends the life of any pointer that getDirect lent out.
    if (cache.size() > size_t(kMaxRecords)) cache.clear();
    if (!isReady() && m_controller->getParam(QStringLiteral("serverType"), false) != QLatin1String("nas")) {
        TRAY_LOG(LogPriorityTrace, "Return path: " + path + " status: " + kNone);
        emit getResponseSignal(path, kNone);
        return;
    }
    if (const FileStatus* record = fresh(path, kReuseSeconds)) {
        // The status is copied because a slot on the signal may clear the cache and destroy the
        // record.
        const QString status = record->status;
        TRAY_LOG(LogPriorityTrace, "Return path: " + path + " status: " + status);
        emit getResponseSignal(path, status);
        return;
    }
    m_controller->dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::PostOperation,
                                               QStringLiteral("/config/backup/local"),
                                               FormatXml::formatGetFileStatus(AgentUtils::nativePathToBackend(path)),
                                               this, QStringLiteral("getFileStatusResponse")));
}

void FileStatusContainer::sendGetFileSynced(const QString& path) {
    m_controller->dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::PostOperation,
                                               QStringLiteral("/config/cloudsync"),
                                               FormatXml::formatGetFileSynced(path, QFileInfo(path).isDir()), this,
                                               QStringLiteral("getFileSyncedResponse")));
}

void FileStatusContainer::insert(std::unique_ptr<FileStatus> record) {
    TRAY_LOG(LogPriorityTrace, "Insert to cache - path: " + record->path + " status: " + record->status);
    // Both texts are copied before the move leaves record null, and the signal uses the copies, so
    // a slot may clear the cache. Storing comes before emitting so that a slot which calls
    // getDirect, as ContextMenu does, finds the new record.
    const QString path = record->path;
    const QString status = record->status;
    cache[path] = std::move(record);
    emit getResponseSignal(path, status);
}

void FileStatusContainer::getFileStatusResponse(ResponseContainer response, RequestContainer request) {
    const QString path = AgentUtils::backendPathToNative(requestedPath(request));
    const QString state = stateOf(response.m_data);
    TRAY_LOG(LogPriorityTrace, "Return (getFileStatusResponse) path: " + path + " status: " + state);
    // Nothing is stored or emitted on this branch; the path gets its one signal when the second
    // answer arrives.
    if (state == kNone && m_controller->getParam(QStringLiteral("serverType"), false) == QLatin1String("portal")) {
        sendGetFileSynced(path);
        return;
    }
    // The rights are all false here because only the getFileSynced answer is read for them.
    insert(std::make_unique<FileStatus>(path, state, false, false, false, false, false, SYNC_ERROR_NONE));
}

void FileStatusContainer::getFileSyncedResponse(ResponseContainer response, RequestContainer request) {
    // The path is used as it stands, without backendPathToNative, because sendGetFileSynced passes
    // the native path.
    const QString path = requestedPath(request);
    const DataSet& answer = response.m_data;
    const QString state = stateOf(answer);
    TRAY_LOG(LogPriorityTrace, "Return (getFileSyncedResponse) path: " + path + " status: " + state);
    const E_SyncErrorType errorType = state == QLatin1String("FileIconSyncError")
                                          ? FileStatus::syncErrorTypeFromId(answerValue(answer, "errorID"))
                                          : SYNC_ERROR_NONE;
    cache.erase(path);
    insert(std::make_unique<FileStatus>(path, state, flagOf(answer, "readOnly"), flagOf(answer, "rootFolder"),
                                        flagOf(answer, "invitationsAllowed"), flagOf(answer, "collaborationAllowed"),
                                        flagOf(answer, "underCumulo"), errorType));
}

void FileStatusContainer::clearAll(bool needToReprintAll) {
    cache.clear();
    if (needToReprintAll) emit fileStatusClearSignal();
}
