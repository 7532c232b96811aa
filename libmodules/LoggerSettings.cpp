/*
 * Keeps the logger in step with the configuration and turns log commands into queued requests or
 * direct answers. A settings change passes through canonize, verify and apply; apply updates the
 * cached values and, when the volume or its readiness changes, queues a switch instead of moving
 * the database itself. Queries take a similar route: executeOngoing builds the request, prepares
 * it and hands it to the logger's queue. mVolume, the configured volume name, links these steps,
 * and must be up to date before a switch is launched.
 */
#include "libmodules/LoggerSettings.h"

#include "common/Dlog.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBTransaction.h"
#include "db/Schema.h"
#include "libagent/RequestOnGoing.h"
#include "libagent/ServerEvent.h"
#include "libmodules/AsyncLogger.h"
#include "libmodules/AuditLog.h"
#include "libmodules/FSHelper.h"
#include "libmodules/LogFuncs_common.h"
#include "libmodules/Logger.h"
#include "libmodules/LoggerQueryRequest_Export.h"
#include "libmodules/LoggerQueryRequest_Normal.h"
#include "libmodules/LoggerQueryRequest_Paged.h"
#include "libmodules/LoggerSwitchRequest.h"
#include "libmodules/ReadySettings.h"

#include <memory>

const char* const LoggerSettings::kSettingsPath = "/config/logging/general";
// Set by the constructor and cleared by the destructor, so the static setDebugLevelInDb can tell
// whether there is a database to write to.
DB* LoggerSettings::mDB = nullptr;

namespace {

const char* const kVolumesPath = "/config/storage/volumes";
const char* const kVolumesStatusPath = "/status/storage/volumes";
const char* const kDefaultUnplannedDetails = "unplanned Event sent to agent";

struct CommandRegistration {
    const char* className;
    const char* command;
    eCmdPermType permission;
};

// Every log read is type 1: a session limited to the defaults reads none
// of the log, whichever form it asks for.
const CommandRegistration kCommands[] = {
    {"GenLogConfig", "query", CMD_PERM_READ},
    {"GenLogConfig", "pagedQuery", CMD_PERM_READ},
    {"GenLogConfig", "exportToExcel", CMD_PERM_READ},
    {"DeviceSettings", "debug", CMD_PERM_CHANGE},
    {"DeviceSettings", "getCurrentLogLevel", CMD_PERM_PUBLIC},
    {"DeviceSettings", "writeToLog", CMD_PERM_CHANGE},
};

// executeOngoing treats a name accepted here that is neither "query" nor "pagedQuery" as an
// export, so a new query command needs its own branch there too.
bool isQueryCommand(const std::string& command) {
    return command == "query" || command == "pagedQuery" || command == "exportToExcel";
}

// An optional member of an object: the null data set when absent.
DataSet member(const DataSet& object, const char* name) {
    // The type is tested before the lookup, so callers can chain this on a missing parent: a null
    // object gives a null member, and value("") on that gives the empty text.
    return object != DataSet::NullDataSet && object.isType(DataSet::OBJ)
               ? object.getAttributeNoThrow(name)
               : DataSet::NullDataSet;
}

}  // namespace

LoggerSettings::LoggerSettings(Logger* logger, DB* db)
    : mKeepPeriod(Logger::kKeepPeriodSeconds), mMinSeverity(6), mLogger(logger) {
    mDB = db ? db : DB::instance();
    // Only the settings path is registered here. For the volume paths that apply also handles,
    // Logger::SetFSHelper passes this object to the helper as a listener.
    mDB->registerListener(kSettingsPath, *this, false);
    for (const CommandRegistration& c : kCommands)
        mDB->registerCommandListener(c.className, c.command, this, c.permission, "");
}

LoggerSettings::~LoggerSettings() {
    DB* database = mDB;
    // The static outlives this object: a later setDebugLevelInDb must not
    // reach a database that may go with it.
    mDB = nullptr;
    // The try sits inside the loop so that one failed removal does not leave the remaining
    // commands registered, and so that no std::exception leaves the destructor, which would end
    // the program.
    for (const CommandRegistration& c : kCommands) {
        try {
            database->unregisterCommandListener(c.className, c.command, "");
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "LoggerSettings: %s", e.what());
        }
    }
}

bool LoggerSettings::canonize(DB*, DBTransaction* tx, const std::string& path, DataSet,
                              std::vector<std::string>*) {
    if (path != kSettingsPath) return false;
    bool acted = false;
    const std::string volume =
        mDB->get(std::string(kSettingsPath) + "/volume", tx, true, false).value("");
    // The flag is set before publishing, so repeated notifyAll passes do not publish the id again.
    // After a volume switch, LoggerSwitchRequest takes care of the new id.
    if (tx->notifyAll && !mDbIdPublished) {
        mDbIdPublished = true;
        mLogger->updateLogDbId(tx);
        acted = true;
    }
    FSHelper* helper = mLogger->getFSHelper();
    // "Automatic" is replaced by the name of a ready volume in the same transaction, so a further
    // pass finds a real name and has nothing to do. While no volume is ready the word stays, and a
    // later pass tries again.
    if (volume == "Automatic" && helper) {
        const std::string ready = helper->getReadyVolume(tx);
        if (!ready.empty()) {
            mDB->set(std::string(kSettingsPath) + "/volume", DataSet(ready.c_str()), tx, true,
                     false);
            acted = true;
        }
    }
    return acted;
}

bool LoggerSettings::verify(DB*, DBTransaction* tx, const std::string& path, DataSet data) {
    // Null data carries no severity to check and is accepted.
    if (path != kSettingsPath || data == DataSet::NullDataSet) return true;
    const std::string severity = member(data, "minSeverity").value("");
    if (enumOrdinal("LogSeverity", severity) < 0) {
        tx->setErrorFmt("Invalid minSeverity \"%s\"", severity.c_str());
        return false;
    }
    return true;
}

void LoggerSettings::apply(DB*, DBTransaction* tx, const std::string& path, DataSet data) {
    if (path == kSettingsPath)
        applyGeneral(tx, data);
    else if (path == kVolumesPath)
        applyVolumes(data);
    else if (path == kVolumesStatusPath)
        applyVolumesStatus(tx, data);
}

void LoggerSettings::applyGeneral(DBTransaction* tx, DataSet value) {
    // The setting is in days and the member in seconds: 30 becomes 2592000.
    mKeepPeriod = value.get("LogKeepPeriod").intValue() * 86400;
    mMinSeverity = enumOrdinal("LogSeverity", member(value, "minSeverity").value(""));
    mLogger->SetMinLogSeverity(mMinSeverity);
    FSHelper* helper = mLogger->getFSHelper();
    const bool forced = helper && helper->forcePersistentStorage();
    mDeepAuditLogs = member(value, "enableDeepAuditLogs").boolValue(false);
    // The writer has a flag of its own, which has to be updated along with this object's.
    if (AsyncLogger* writer = mLogger->getAsyncLogger())
        writer->mDeepAuditLogs = mDeepAuditLogs.load();
    const std::string volume = member(value, "volume").value("");
    // A changed name starts a switch. Forced persistent storage also starts one on a notifyAll
    // pass, even when the name is unchanged, since its target does not depend on the name. mVolume
    // is assigned first because LaunchAsyncVolumeSwitch reads it.
    if (volume != mVolume || (forced && tx->notifyAll)) {
        mVolume = volume;
        LaunchAsyncVolumeSwitch(tx);
    }
    // Compares with the previous settings, so it must run before mLastSettings is replaced below.
    // A notifyAll pass is not audited.
    if (!tx->notifyAll) AuditLog(tx, mLastSettings, value, "Log Settings", "", true);
    setDebugLevel(static_cast<unsigned>(value.get("logLevel").intValue()));
    mLastSettings = value.clone();
}

void LoggerSettings::applyVolumes(DataSet volumes) {
    // On the first call there is no earlier list to compare with, so the volumes are just
    // remembered.
    if (mVolumes != DataSet::NullDataSet) {
        DataSet configured = mVolumes.findByPrimaryKey(mVolume.c_str());
        // A rename is found through the UUID: the configured name is looked up in the old list,
        // and its UUID in the new one. If "vol1" was stored under the same UUID that now belongs
        // to "vol2", the setting follows to "vol2". A removed volume has no match, and the setting
        // stays.
        DataSet renamed = configured != DataSet::NullDataSet && volumes != DataSet::NullDataSet
                              ? volumes.getByUUID(configured.getUUIDstr())
                              : DataSet::NullDataSet;
        const std::string newName = member(renamed, "name").value("");
        if (renamed != DataSet::NullDataSet && newName != mVolume) {
            // Updated before the settings are written back: when that commit reaches applyGeneral,
            // the stored name already equals mVolume and does not count as a change of volume.
            mVolume = newName;
            if (mLastSettings != DataSet::NullDataSet) {
                mLastSettings.set("volume", DataSet(newName.c_str()));
                (void)mDB->setWithTransaction(kSettingsPath, mLastSettings.clone());
            }
            mLogger->setVolumeName(newName);
        }
    }
    mVolumes = volumes;
}

void LoggerSettings::applyVolumesStatus(DBTransaction* tx, DataSet status) {
    if (status == DataSet::NullDataSet || status.isEmptyList()) return;
    DataSet volume = status.findByPrimaryKey(mVolume.c_str());
    if (volume == DataSet::NullDataSet) return;
    const bool ready = member(volume, "ready").boolValue(false);
    const bool inMemory = mLogger->getVolumeName().empty();
    // Equal values mean the log is in the wrong place: the volume is ready but the log is in
    // memory, or the volume is not ready but the log is still on one. The two unequal cases need
    // no move.
    if (ready == inMemory) LaunchAsyncVolumeSwitch(tx);
}

void LoggerSettings::LaunchAsyncVolumeSwitch(DBTransaction* tx) {
    DlogFunc(DLOG_DEBUG, "Async Logger Switch: start");
    // The lookup results travel with the request, so the worker decides from the state seen here
    // and need not ask the helper for the path.
    ReadySettings* settings = new ReadySettings();
    if (FSHelper* helper = mLogger->getFSHelper()) {
        settings->storageInitialized = helper->isStorageInitialized();
        settings->volumeFound = helper->getVolumePath(mVolume, settings->volumePath, nullptr);
    }
    // Deleting the queue item unexecuted posts the request, which frees
    // its settings on the main loop: that is how a switch is dropped.
    std::unique_ptr<RequestOnGoing> item(
        new RequestOnGoing(new LoggerSwitchRequest(mLogger, tx, mVolume, settings)));
    // The queue owns the item only once it has accepted it, hence the release after success;
    // otherwise the unique_ptr deletes it on return.
    if (mLogger->AddQueryRequest(item.get()))
        item.release();
    else
        DlogFunc(DLOG_ERROR, "Async Logger Switch: no read connection, switch dropped");
    DlogFunc(DLOG_DEBUG, "Async Logger Switch: end");
}

OngoingCommandIface* LoggerSettings::executeOngoing(const std::string& className,
                                                    const std::string& command,
                                                    const std::string& path, DataSet* params,
                                                    CmdResponseIface* response,
                                                    NASSession* session) {
    if (!isQueryCommand(command))
        return CommandListener::executeOngoing(className, command, path, params, response, session);
    // Answered at once with null; no request is created, so there is nothing ongoing to return.
    if (!params || *params == DataSet::NullDataSet) {
        response->cmdComplete(DataSet::NullDataSet);
        return nullptr;
    }
    // Recovery moves the log to memory and back, which opens a new read connection, and it may
    // wait here for running queries to finish. It gives up early when there is no helper or the
    // log is already in memory, hence the second check.
    if (!mLogger->getInquirer()) {
        DlogFunc(DLOG_NONE,
                 "Logger query: no inquirer. Database is probably corrupt. Trying to switch "
                 "volumes");
        mLogger->HandleSqlCorrupt();
        if (!mLogger->getInquirer()) {
            response->cmdComplete(DataSet::NullDataSet);
            return nullptr;
        }
    }
    LoggerQueryRequest* request;
    if (command == "query") {
        request = new LoggerQueryRequest_Normal(response, mLogger, session,
                                                member(*params, "source").value(""));
    } else if (command == "pagedQuery") {
        request = new LoggerQueryRequest_Paged(response, mLogger, session,
                                               member(*params, "source").value(""));
    } else {
        // An export carries its conditions one level deeper, so the source is read from
        // "logsFilter"; a missing filter gives an empty source.
        DataSet filter = member(*params, "logsFilter");
        request = new LoggerQueryRequest_Export(response, mLogger, session,
                                                member(filter, "source").value(""));
    }
    // Wrapped before prepareQuery, which may throw, so that unwinding disposes of the request
    // through its queue item.
    std::unique_ptr<RequestOnGoing> item(new RequestOnGoing(request));
    try {
        request->prepareQuery(params);
    } catch (...) {
        // The caller reports the failure; the request must not answer too.
        request->abortCommand();
        throw;
    }
    // A refused item is deleted on return, which posts the request to the main loop rather than
    // freeing it on the spot.
    if (mLogger->AddQueryRequest(item.get())) item.release();
    return request;
}

DataSet LoggerSettings::execute(const std::string&, const std::string& command, const std::string&,
                                DataSet* params, NASSession*) {
    const bool hasParams = params && *params != DataSet::NullDataSet;
    if (command == "getCurrentLogLevel") {
        DataSet answer(DataSet::OBJ);
        answer.set("level", DataSet(static_cast<long long>(gDLevel.load())));
        return answer;
    }
    if (command == "writeToLog") {
        // Missing parameters and missing "details" both end in the default text.
        DataSet details = hasParams ? member(*params, "details") : DataSet::NullDataSet;
        LogUnplannedEvent(details.value(kDefaultUnplannedDetails), "");
        return DataSet::NullDataSet;
    }
    // Without parameters "debug" changes nothing and answers null; with parameters that hold
    // neither a level nor a filled list it throws.
    if (command == "debug" && hasParams) {
        // The names are gathered into this word and applied only after the last one is accepted,
        // so an invalid name in "levels" leaves the current level untouched. "level" takes
        // precedence when both are given.
        unsigned word = 0;
        DataSet level = member(*params, "level");
        DataSet levels = member(*params, "levels");
        if (level != DataSet::NullDataSet) {
            if (addDbgVal(level.value(""), &word) != 0) throw DBException("Invalid debug level");
        } else if (levels != DataSet::NullDataSet && !levels.isEmptyList()) {
            for (DataSet::Iterator it = levels.begin(); !it.atEnd(); ++it)
                if (addDbgVal((*it).value(""), &word) != 0)
                    throw DBException("Invalid debug level");
        } else {
            throw DBException("Invalid debug level");
        }
        setDebugLevel(word);
    }
    return DataSet::NullDataSet;
}

// Does not store the level: one set by the "debug" command lasts until applyGeneral next runs and
// restores the configured "logLevel". The event is raised even when the level is the same as
// before.
void LoggerSettings::setDebugLevel(unsigned level) {
    internalSetDebugLevel(level);
    DataSet event(DataSet::OBJ);
    event.set("level", DataSet(static_cast<long long>(level)));
    ServerEvent("logLevelChanged")(event);
}

void LoggerSettings::setDebugLevelInDb(unsigned level) {
    if (!mDB) return;
    // A failure is traced by the database; the level stays as it was.
    (void)mDB->setWithTransaction(std::string(kSettingsPath) + "/logLevel",
                                  DataSet(static_cast<long long>(level)));
}
