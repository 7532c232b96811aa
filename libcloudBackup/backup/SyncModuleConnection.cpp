// The cloud backup module's side of the portal links: the management link
// coming and going, the module's own backup connection with its session
// request, and the readiness checks of every backup, restore and listing.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSync.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/ThrottledOutputStream.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/BackupConfStatusID.h"
#include "libcloudBackup/backup/ModuleSyncEngine.h"
#include "libcloudBackup/backup/SyncManager.h"
#include "libcloudBackup/portal/AnswerBody.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libmodules/LogEnums.h"

#include <mutex>

namespace {

// Read by passPortalVersion, which takes the member portalVersion from the object stored here.
const char kServicesStatusPath[] = "/status/services/";
const char kSessionFailed[] = "Create a new session to portal failed";
// sessionAnswer compares only the end of the portal's message with this, so whatever text comes
// before it does not matter.
const char kStaleLinkSuffix[] = "is not connected to portal";
const char kBackupConnectFailed[] = "Failed to connect to the Portal for backup";
const char kRestoreConnectFailed[] = "Failed to connect to the Portal for restore";
constexpr int kChunkRequestSlots = 10;

// The text goes through a "%s" format, so a percent sign in it is printed and not read as a
// conversion.
void trace(const char* text) { DlogFunc(DLOG_DEBUG, "%s\n", text); }

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }

}  // namespace

// Works in a fixed order: mark the link up, give the CloudFS its dispatcher, renew the folder,
// prepare the backup link, then tell mCloudSync. An exception at any step tears the module down
// through clear and is passed on to the caller.
void SyncModule::connected(SSLCtx* ctx, NASSession* session, std::string serverName, DNSServiceInfo* server,
                           SyncDispatcher* dispatcher) {
    try {
        // Taken inside the try block, so it is already released when a handler calls clear. That
        // matters because clear ends a run, and an ending run takes this lock in its readiness
        // checks.
        std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
        mPortalLinkUp = true;
        // On a reconnect the CloudFS object stays and only its dispatcher is exchanged, so the
        // pointer mFileSync was built with remains valid.
        if (mCloudFS) {
            mCloudFS->setSyncDispatcher(dispatcher);
        } else {
            mCloudFS = std::make_unique<CloudFS>(dispatcher, requestWindow(), mThrottledOut.get(), mEncryptFactory,
                                                 kChunkRequestSlots);
            // Built from a raw pointer to the CloudFS made just above, so it has to be created
            // after it and released before it, as clear does.
            mFileSync = std::make_unique<FileSync>(mCloudFS.get(), mEncryptFactory, getMaxChunksInMemoryKB(), nullptr,
                                                   false);
        }
        // Done on every connect, not just for a new CloudFS, since the stored portal version may
        // have changed between two links.
        passPortalVersion(*mCloudFS);
        if (mInitialized) {
            {
                // mRunningLock is taken while mConnectionLock is held. createBackupConnection,
                // sessionAnswer and createCloudFolder nest them the same way round; the reverse
                // order could deadlock with them.
                std::lock_guard<std::recursive_mutex> running(mRunningLock);
                // Attached afresh, unless a run still uses the folder.
                if (!isRunning()) mBackupFolder->term();
            }
            // Without stored backup settings, or with the service switched off, no attach is sent.
            // The backup link below is prepared all the same.
            if (!isNull(mDB->get(mBackupSettingsPath, nullptr, false, false)) && mManagementModule &&
                mManagementModule->isBackupServiceEnabled())
                attachFolder();
            createBackupConnection(ctx, session, serverName, server);
        }
        // Reached even when mInitialized is false: mCloudSync hears of the link whether or not the
        // backup part is set up.
        mCloudSync->connected(ctx, session, serverName, server);
        linkChanged();
    } catch (const Exception& e) {
        clear("Failed to set sync module");
        // Wraps the first exception as the cause of a new one, while the general handler rethrows
        // the very object it caught.
        throw Exception(e.getMessage(), e);
    } catch (...) {
        clear("Failed to set sync module - General exception");
        throw;
    }
}

// Called by connected with mConnectionLock already held, which works because the mutex is
// recursive. The connector is made once and kept; later calls only give it the new link's
// configuration.
void SyncModule::createBackupConnection(SSLCtx* ctx, NASSession* session, std::string serverName,
                                        DNSServiceInfo* server) {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    KOLPConnector* management = mManagementModule ? mManagementModule->getConnector() : nullptr;
    // The backup link takes over the management link's keep-alive interval, or 0 when there is no
    // management connector to ask.
    const int keepAlive = management ? management->getKeepAliveInterval() : 0;
    if (!mBackupConnector) {
        // The module and its dispatcher callback go in as raw pointers, so both have to outlive
        // the connector.
        const KOLPConnectorCollaborators link{mDB, ctx, session, this, mDispatcherCallback.get()};
        mBackupConnector = std::make_unique<KOLPConnector>(IPAddress(server->address).str(),
                                                           KOLPLinkPolicy::transfer(keepAlive), link);
    }
    trace("Set backup connection");
    mBackupConnector->setConfiguration(serverName, ctx, session, server, keepAlive);
    // The answer is copied out under mRunningLock and the lock is released again, so connect() is
    // not called while it is held.
    bool running;
    {
        std::lock_guard<std::recursive_mutex> runLock(mRunningLock);
        running = isRunning();
    }
    // Without a run the link waits until a backup or restore asks for it.
    if (running) {
        trace("Backup re-connect.....");
        mBackupConnector->connect();
    }
}

// Drives the session from the backup link's reports. A connected link asks the portal for a
// session, whose answer arrives in sessionAnswer; a link that waits to retry fails the run that
// waits for it; other states change nothing beyond the session flag and linkChanged.
void SyncModule::updateState(sockaddr_storage, eKolpConnectStatus state, const char*, int, long,
                             std::vector<DNSServiceInfo>&) {
    // Every report ends the session: a new one is asked for after a reconnect.
    mSessionOpen = false;
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    linkChanged();
    if (state == eKolpConnected) {
        trace("Send add new session request to portal");
        if (mManagementModule)
            mManagementModule->sendAddNewSessionRequest(mBackupConnector.get(), mManagementModule->getBackupSessionId(),
                                                        mSessionCback.get(), false, -1);
    } else if (state == eKolpWaitingRetry) {
        // The waiting run is ended as retryable rather than held until the link succeeds. Both
        // texts are passed because only failWaitingRun looks at which kind of run is waiting.
        failWaitingRun(RC_RETRYABLE, kBackupConnectFailed, kRestoreConnectFailed);
    }
}

void SyncModule::BackupSessionAAPICback::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                                     const std::string& body) {
    mModule->sessionAnswer(response.mStatus, body);
}

void SyncModule::BackupSessionAAPICback::abortResponse(const AAPIRequest* request) {
    // An abort can come without a request; the log then shows an empty text.
    mModule->sessionAborted(request ? request->toString() : "");
}

// Turns the portal's reply into either a started run or a failed one. On success it readies the
// backup CloudFS, starts the waiting run and opens the session; failures, including those thrown
// on the way, meet in the one handler below.
void SyncModule::sessionAnswer(int status, const std::string& body) {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    // Declared outside the try block because the handler decides by it between a retryable and a
    // final failure.
    bool staleLink = false;
    try {
        if (status == AAPI_RC_OK) {
            trace("Send add new session request to portal finished successfully");
            SyncDispatcher* dispatcher = mBackupConnector ? mBackupConnector->getSyncDispatcher() : nullptr;
            // Same pattern as in connected: an existing CloudFS is kept and gets the new
            // dispatcher, because mBackupFileSync was built with a pointer to it.
            if (mBackupCloudFS) {
                mBackupCloudFS->setSyncDispatcher(dispatcher);
            } else {
                mBackupCloudFS = std::make_unique<CloudFS>(dispatcher, requestWindow(), mThrottledOut.get(),
                                                           mEncryptFactory, kChunkRequestSlots);
                mBackupFileSync = std::make_unique<FileSync>(mBackupCloudFS.get(), mEncryptFactory,
                                                             getMaxChunksInMemoryKB(), nullptr, false);
            }
            passPortalVersion(*mBackupCloudFS);
            // The waiting flag is cleared only once the thread runs, so that
            // a run whose thread cannot start still hears of its end.
            if (mBackupWaiting || mRestoreWaiting) {
                // If both flags are set the backup is started, and only its flag is cleared
                // afterwards.
                const bool backup = mBackupWaiting;
                trace(backup ? "Start backup thread" : "Start restore thread");
                {
                    std::lock_guard<std::recursive_mutex> running(mRunningLock);
                    // Ends in the handler below, so the waiting run is reported as failed and the
                    // session is not marked open.
                    if (mRunThread != ThreadId{}) throw Exception("Backup/Restore thread is already set");
                }
                if (backup) {
                    // Read before the thread starts, so the backup finds the setting in place. A
                    // missing attribute means false, whereas an answer without a usable body
                    // leaves the earlier value standing.
                    const DataSet answer = answerBodyOrNull(body);
                    if (!isNull(answer))
                        mSupportComparingFilesAtEndOfBackup =
                            answer.getBoolValueIfExist("supportComparingFilesAtEndOfBackup", false);
                }
                if (!startRunThread(backup))
                    throw Exception(backup ? "Failed to create backup thread" : "Failed to create restore thread");
                (backup ? mBackupWaiting : mRestoreWaiting) = false;
            }
            // Comes last, so an exception in any step above skips it. backupLinkTakesRuns accepts
            // nothing until this is set.
            mSessionOpen = true;
            return;
        }
        std::string failure = kSessionFailed;
        const DataSet answer = answerBodyOrNull(body);
        // Without a body the waiting run still ends, with the default text.
        if (!isNull(answer)) {
            const DataSet msg = answer.getAttributeNoThrow("msg");
            if (!isNull(msg) && msg.value()) failure = msg.value();
            KOLPConnector* management = mManagementModule ? mManagementModule->getConnector() : nullptr;
            // The portal may say the device is not connected while the management link still
            // counts itself as connected. For example, a message "Device is not connected to
            // portal" with the management state eKolpConnected gives true; with any other state it
            // gives false and the failure is final.
            staleLink = StringUtils::endsWith(failure, kStaleLinkSuffix) && management &&
                        management->getState() == eKolpConnected;
        }
        throw Exception(failure);
    } catch (const Exception& e) {
        // mManagementModule needs no null check here: staleLink can be true only if its connector
        // was found above.
        if (staleLink) mManagementModule->requestDisconnectAfterTransferDisconnection();
        failWaitingRun(staleLink ? RC_RETRYABLE : RC_FAILURE, e.getMessage(), e.getMessage());
    }
}

// An aborted request says nothing about the session itself, so the waiting run fails as retryable.
// An Exception is logged here and does not reach the code that delivers the abort.
void SyncModule::sessionAborted(const std::string& request) {
    DlogFunc(DLOG_ERROR, "SyncModule BackupSessionAAPICback - Request ABORTED %s\n", request.c_str());
    try {
        std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
        failWaitingRun(RC_RETRYABLE, kBackupConnectFailed, kRestoreConnectFailed);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "BackupSessionAAPICback - abortResponse exception %s\n", e.getFullText().c_str());
    }
}

// Does nothing when no run is waiting, so callers can report any failure without asking first.
// They hold mConnectionLock, which guards the two flags.
void SyncModule::failWaitingRun(E_GenericRC rc, const std::string& backupText, const std::string& restoreText) {
    if (mBackupWaiting) {
        trace("Failed to open connection for backup");
        // Cleared before threadTerminated, so that a further failure reported for the same link
        // cannot end this run a second time.
        mBackupWaiting = false;
        threadTerminated(rc, backupText);
    } else if (mRestoreWaiting) {
        trace("Failed to open connection for restore");
        mRestoreWaiting = false;
        threadTerminated(rc, restoreText);
    }
}

// terminated() queues this object by its address, so a call still pending must be cancelled before
// the object goes.
SyncModule::SyncDispatcherCallback::~SyncDispatcherCallback() { ServiceDispatcher::instance()->cancelDeferred(this); }

// Asks for the management link to be closed at once, but leaves the backup link's own clean-up to
// a deferred call, which arrives in operator() and goes on to backupLinkEnded.
void SyncModule::SyncDispatcherCallback::terminated() {
    trace("SyncModule: Terminate connection. close connection to portal");
    if (mModule->mManagementModule) mModule->mManagementModule->requestDisconnectAfterTransferDisconnection();
    // Nothing else may end a run that waits for its session on this link:
    // the management link may be down already.
    ServiceDispatcher::instance()->execLater(this);
}

void SyncModule::SyncDispatcherCallback::operator()() { mModule->backupLinkEnded(); }

void SyncModule::backupLinkEnded() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    // Checked anew because time has passed since the call was queued: the session may have opened
    // or the waiting run may have ended, and then there is nothing left to do.
    if (!mBackupConnector || mSessionOpen || !(mBackupWaiting || mRestoreWaiting)) return;
    trace("The backup link ended before the portal answered the session");
    // As a failure: the waiting run hears of it, and the pending session
    // request is dropped with the link.
    mBackupConnector->disconnect("Disconnected from portal", eKolpTransient);
}

// With terminate false only the links are marked down and disconnected, while a run and the
// dispatchers are left in place. With true the run is ended as well and both CloudFS objects lose
// their dispatcher.
void SyncModule::disconnected(bool terminate) {
    mCloudSync->disconnected();
    // A unique_lock, because the lock is given up and taken again further down.
    std::unique_lock<std::recursive_mutex> lock(mConnectionLock);
    // Set before anything is torn down, so checkModuleUp refuses new work from the moment the lock
    // is next free.
    mPortalLinkUp = false;
    linkChanged();
    mSpeedHandler.stop();
    if (mBackupConnector) {
        // A reason counts as a failure, which the waiting run hears of.
        const bool waiting = mBackupWaiting || mRestoreWaiting;
        mBackupConnector->disconnect(waiting ? "Disconnected from portal" : nullptr, eKolpTransient);
    }
    if (terminate) {
        // The ending run calls the readiness checks, which take this lock.
        lock.unlock();
        trace("Disconnected from portal - terminate backup");
        termBackup("Disconnected from portal", true);
        // Needed again for the two CloudFS pointers. They are tested for null because they may
        // have changed while the lock was free.
        lock.lock();
        if (mCloudFS) mCloudFS->unsetSyncDispatcher();
        if (mBackupCloudFS) mBackupCloudFS->unsetSyncDispatcher();
    }
    lock.unlock();
    // Its commits call the settings' listeners, which may end a run.
    if (terminate) clearCertFingetprint();
    if (!isBackupRunning()) mSyncManager->unsetTask();
}

// Ends the run, releases the file objects and puts the status back to not initialized. The backup
// connector is only disconnected, not destroyed, so createBackupConnection can use it again.
void SyncModule::clear(const std::string& reason) {
    try {
        // Called before the lock is taken, for the same reason as in disconnected: the ending run
        // needs that lock.
        termBackup(reason, false);
        std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
        mBackupFolder->term();
        // FileSync goes before the CloudFS it was given a pointer to; the backup pair below
        // follows the same order.
        mFileSync.reset();
        mCloudFS.reset();
        if (mBackupConnector) mBackupConnector->disconnect(nullptr, eKolpTransient);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "clear failed: %s\n", e.getMessage().c_str());
        // Logged instead of thrown, because connected calls this from its handlers and still has
        // to pass on the exception it caught. The backup pair and the status are then left as they
        // are.
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    mBackupFileSync.reset();
    mBackupCloudFS.reset();
    setBackupConfStatus(kConfNotInitialized);
}

// Tells only that the link is up. Whether the portal has opened a session on it is a matter for
// backupLinkTakesRuns.
bool SyncModule::isBackupConnected() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    return mBackupConnector && mBackupConnector->getState() == eKolpConnected;
}

// Requires a connected link, an open session and a dispatcher that accepts requests. It takes no
// lock itself, so the caller should hold mConnectionLock for the three answers to belong together.
bool SyncModule::backupLinkTakesRuns() {
    if (!mBackupConnector || mBackupConnector->getState() != eKolpConnected || !mSessionOpen) return false;
    SyncDispatcher* dispatcher = mBackupConnector->getSyncDispatcher();
    return dispatcher && dispatcher->takesRequests();
}

// Throws with the text of the first check that fails and returns quietly otherwise. With linkOnly
// the checks on the module's initialization and the backup folder are skipped, leaving just the
// portal link and the CloudFS.
void SyncModule::checkModuleUp(bool linkOnly) {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (!linkOnly && !mInitialized) throw Exception("Backup module is not initialized");
    if (!mPortalLinkUp) throw Exception("Failed to connect to the Portal");
    if (!mCloudFS) throw Exception("Backup module is currently stopped");
    // getStatusText takes mConnectionLock once more, which the recursive mutex allows.
    if (!linkOnly && !mBackupFolder->isInitialized()) throw Exception("Backup failed: " + getStatusText());
}

// The result of the lookup serves as linkOnly: a folder that mCloudSync finds needs just the link,
// while for any other id the backup folder must be ready too.
void SyncModule::checkModuleUp(long long folderId) {
    CloudFolder* unused = nullptr;
    checkModuleUp(mCloudSync->findSyncedFolder(folderId, unused));
}

// Adds to the general checks what a backup needs besides: its own link must be connected, and
// mBackupCloudFS must exist, which sessionAnswer creates with the first session granted.
void SyncModule::checkBackupModuleUp() {
    checkModuleUp(false);
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (!mBackupConnector || mBackupConnector->getState() != eKolpConnected)
        throw Exception("Failed to start a backup session");
    if (!mBackupCloudFS) throw Exception("Backup module is currently not available");
}

// Asked only when a CloudFS is built, so a changed setting has no effect on one that is kept
// across reconnects.
int SyncModule::requestWindow() {
    const DataSet window = mDB->get(mBackupSettingsPath + "/maxBufferedCloudReq", nullptr, false, false);
    return isNull(window) ? CloudFS::kDefaultMaxBufferedRequests : window.intValue();
}

void SyncModule::passPortalVersion(CloudFS& cloudFS) {
    const DataSet version = memberOf(mDB->get(kServicesStatusPath, nullptr, false, false), "portalVersion");
    const std::string text = isNull(version) || !version.value() ? "" : version.value();
    // With no version stored, mPortalVersion keeps its last value, but the CloudFS below is still
    // given an empty text.
    if (!isNull(version)) setPortalVersion(text, mPortalVersion);
    cloudFS.setPortalVersion(text);
    // The flag comes from the latest folder answer, see createCloudFolder. Passing it here gives
    // it to a CloudFS built after that answer.
    cloudFS.setWithAdditionalAttributes(mXAttrsBackedUp);
}
