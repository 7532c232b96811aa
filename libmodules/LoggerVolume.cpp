// The log's storage: moving it between memory and a volume's logs.db, the
// recovery from a damaged file, and the database id clients watch.
#include "common/SqliteStatement.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/PrivateFile.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "libmodules/AsyncLogger.h"
#include "libmodules/FSHelper.h"
#include "libmodules/LogFuncs_common.h"
#include "libmodules/Logger.h"
#include "libmodules/LoggerAsyncInquirer.h"
#include "libmodules/LoggerSettings.h"
#include "libmodules/Logger_SqliteHelper.h"
#include "libmodules/ReadySettings.h"
#include "libmodules/SqlDoer.h"
#include "libmodules/SqliteLock.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kWorkFolder = "/.zovra";
const char* const kLogFile = "/logs.db";

// SQLite keeps a WAL database in three files; a damaged log is set aside
// whole, or the leftovers would be replayed into its successor.
void setAsideWithJournals(const std::string& from, const std::string& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string source = from + suffix;
        if (access(source.c_str(), F_OK) != 0) continue;
        FSUtils::rename(source.c_str(), (to + suffix).c_str(), false);
    }
}

bool isAttached(sqlite3* connection, const std::string& name) {
    return sqlite3_db_filename(connection, name.c_str()) != nullptr;
}

struct RetiredInquirer {
    Logger* logger;
    LoggerAsyncInquirer* inquirer;
};


}  // namespace

std::string Logger::getVolumeName() const {
    std::lock_guard<std::mutex> guard(mNamesMutex);
    return mVolumeName;
}

std::string Logger::getAttachedName() const {
    std::lock_guard<std::mutex> guard(mNamesMutex);
    return mAttachedName;
}

void Logger::setVolumeName(const std::string& name) {
    std::lock_guard<std::mutex> guard(mNamesMutex);
    mVolumeName = name;
}

void Logger::SetFSHelper(FSHelper* helper) {
    delete mFSHelper;
    mFSHelper = helper;
    if (mFSHelper && mSettings) mFSHelper->registerListener(mSettings);
}

bool Logger::SwitchVolume(const std::string& volume, DBTransaction* transaction,
                          ReadySettings* settings) {
    const bool forced = mFSHelper && mFSHelper->forcePersistentStorage();
    const bool named = !volume.empty() && volume != "Automatic" && volume != "Memory";
    const std::string inUse = getVolumeName();
    std::string target;
    std::string path;
    bool notReadyDue = false;
    if (settings) {
        path = settings->volumePath;
        if (forced) {
            target = kPersistentTarget;
        } else if (!named) {
        } else if (settings->volumeFound) {
            target = volume;
        } else if (settings->storageInitialized && (!was_logged || !inUse.empty())) {
            notReadyDue = true;
            was_logged = true;
        }
    } else if (mFSHelper) {
        mFSHelper->isStorageInitialized();
        if ((forced || named) && mFSHelper->getVolumePath(volume, path, transaction))
            target = forced ? kPersistentTarget : volume;
    }
    bool failed = false;
    if (target != inUse) {
        DlogFunc(DLOG_DEBUG, "Switching log db from %s to %s (new path:%s)",
                 inUse.empty() ? "memory" : inUse.c_str(), target.c_str(), path.c_str());
        SqliteLock lock(mLock);
        // The logger is being destroyed: its writer and read connection
        // are no longer the switch's to replace.
        if (mClosing) return true;
        failed = moveTo(target, path);
    }
    if (!failed && notReadyDue) LogLogVolumeNotReady(volume, "");
    return failed;
}

bool Logger::moveTo(const std::string& target, const std::string& path) {
    std::string newName;
    std::string file;
    if (!target.empty()) {
        const std::string folder = path + kWorkFolder;
        newName = "db_" + StringUtils::i2s(static_cast<int>(db_index++));
        file = folder + kLogFile;
        FSUtils::mkDir(folder.c_str(), 0771, false);
        if (target == kPersistentTarget)
            FSUtils::setFilePermissionsForAdministrators(folder.c_str());
        // Private before SQLite attaches it, so that its journals are too.
        makePrivateFile(file);
        Logger_SqliteHelper helper("Logger", mDB, newName, file);
        if (helper.attach_and_set_pragmas() != 0) {
            if (!helper.isCorrupted()) {
                if (isAttached(mDB, newName))
                    SqlDoer("Logger", mDB).execute("DETACH DATABASE " + newName + ";");
                return true;
            }
            DlogFunc(DLOG_ERROR, "Logger::SwitchVolume log db is corrupt. trying to reset");
            // An attach of a damaged file may have succeeded: the pragma found it.
            if (isAttached(mDB, newName))
                SqlDoer("Logger", mDB).execute("DETACH DATABASE " + newName + ";");
            setAsideWithJournals(file, file + ".corrupt");
            LogLogDBReset("");
            if (helper.attach_and_set_pragmas() != 0) {
                if (isAttached(mDB, newName))
                    SqlDoer("Logger", mDB).execute("DETACH DATABASE " + newName + ";");
                return true;
            }
        }
        createTables(newName + ".");
    }

    if (LoggerAsyncInquirer* old = mInquirer) {
        std::unique_ptr<RetiredInquirer> retired(new RetiredInquirer{this, old});
        {
            // Queries that took it before this point are waited for.
            std::lock_guard<std::mutex> guard(mRetireMutex);
            ++mRetiring;
            mInquirer = nullptr;
        }
        if (BeginThread(asyncDeleteInquirerThread, retired.get(), 1)) {
            retired.release();
        } else {
            // The switch may run on the inquirer's own worker, which must not
            // join itself: keeping the old connection is the lesser harm.
            DlogFunc(DLOG_ERROR,
                     "Logger::SwitchVolume: cannot start a thread to close the read connection");
            std::lock_guard<std::mutex> guard(mRetireMutex);
            --mRetiring;
        }
    }

    mAsyncLogger->TermStatements();
    mAsyncLogger->InitStatements(newName.empty() ? "" : newName + ".");

    SqlDoer doer("Logger SwitchVol", mDB);
    const std::string oldName = getAttachedName();
    if (!oldName.empty()) {
        doer.execute("DETACH DATABASE " + oldName + ";");
    } else if (!newName.empty()) {
        // Every column moves: received entries keep their source.
        doer.execute("INSERT INTO " + newName +
                     ".logs (time,code,username,details,source,source_type) SELECT "
                     "time,code,username,details,source,source_type FROM main.logs ORDER BY id;");
        doer.execute("DELETE FROM main.logs;");
        doer.execute("INSERT INTO " + newName +
                     ".agents (hostname,dbid,logid) SELECT hostname,dbid,logid FROM main.agents;");
        doer.execute("DELETE FROM main.agents;");
    }

    mInquirer = new LoggerAsyncInquirer(this, newName, file);
    std::lock_guard<std::mutex> guard(mNamesMutex);
    mVolumeName = target;
    mAttachedName = newName;
    return false;
}

void* Logger::asyncDeleteInquirerThread(void* argument) {
    std::unique_ptr<RetiredInquirer> retired(static_cast<RetiredInquirer*>(argument));
    Logger* logger = retired->logger;
    {
        std::unique_lock<std::mutex> guard(logger->mRetireMutex);
        logger->mRetired.wait(guard, [logger] { return logger->mQueriesRunning == 0; });
    }
    delete retired->inquirer;
    std::lock_guard<std::mutex> guard(logger->mRetireMutex);
    --logger->mRetiring;
    logger->mRetired.notify_all();
    return nullptr;
}

void Logger::waitForRetiredInquirers() {
    std::unique_lock<std::mutex> guard(mRetireMutex);
    mRetired.wait(guard, [this] { return mRetiring == 0; });
}

void Logger::HandleSqlCorrupt() {
    DlogFunc(DLOG_ERROR, "Logger::HandleSqlCorrupt - the log database is damaged");
    std::string path;
    const std::string inUse = getVolumeName();
    if (!mFSHelper || inUse.empty() || !mFSHelper->getVolumePath(inUse, path, nullptr)) return;
    // Detached first, whatever the helper forces: a file still attached
    // cannot be replaced under the connection.
    {
        SqliteLock lock(mLock);
        if (moveTo("", "")) return;
    }
    // The retired read connection still has the damaged file open, and an
    // attach of the same path would share its cached pages.
    waitForRetiredInquirers();
    setAsideWithJournals(path + kWorkFolder + kLogFile, path + "/logs.db.corrupt");
    {
        SqliteLock lock(mLock);
        if (moveTo(inUse, path)) return;
    }
    LogLogDBReset("");
}

unsigned short Logger::GetLogDBID(std::string prefix) {
    if (!prefix.empty()) prefix += ".";
    // A statement left active on the write connection would make a
    // switch's ATTACH or DETACH fail.
    SqliteLock lock(mLock);
    unsigned short drawn = 0;
    sqlite3_randomness(sizeof(drawn), &drawn);
    const int now = static_cast<int>(rs_calendar_time());
    const std::string insert = "INSERT INTO " + prefix + "logid VALUES(1," +
                               StringUtils::i2s(drawn) + "," + StringUtils::i2s(now) + ");";
    unsigned short id = drawn;
    try {
        SqliteStatement::execute(mDB, insert);
        SqliteStatement select(mDB, "SELECT id FROM " + prefix + "logid;");
        if (select.step()) id = static_cast<unsigned short>(select.columnInt(0));
    } catch (const SqliteException& e) {
        // The drawn id still tells this database apart from others.
        DlogFunc(DLOG_ERROR, "Logger: log database id not stored: %s", e.what());
    }
    return id;
}

void Logger::updateLogDbId(DBTransaction* transaction) {
    if (!mConfigDB) return;
    std::unique_ptr<DBTransaction> owned;
    try {
        const unsigned short id = GetLogDBID(getAttachedName());
        if (!transaction) {
            owned = mConfigDB->startTransaction("");
            transaction = owned.get();
        }
        mConfigDB->set("/status/logging/dbId", DataSet(static_cast<int>(id)), transaction, true,
                       false);
        if (owned && !mConfigDB->commit(owned.get())) throw Exception(owned->error);
    } catch (const std::exception&) {
        DlogFunc(DLOG_ERROR, "couldn't set log DB id in the database");
    }
}
