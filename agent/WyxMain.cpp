/*
 * Runs the agent from start to shutdown. WyxMain gathers the flags from conf.xml and the command
 * line, prepares the database file, the shared services and the folders, then builds
 * ClientBackupService and stays in the dispatcher's loop until mRun turns false. Teardown follows
 * a fixed order: the service, its runtime files, the event log, then the observers and the OpenSSL
 * set-up. A web folder that cannot be prepared ends the start with an exception, while a failed
 * log folder, defaults file or install date is only logged.
 */
#include "agent/WyxMain.h"

#include "agent/ClientBackupService.h"
#include "agent/NameServiceDNSFeed.h"
#include "agent/UnzipFile.h"
#include "agent/WYXFSHelper.h"
#include "common/AgentVersion.h"
#include "common/AuthZAccess.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/FileUtils.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "libaapi/AAPISDbFactories.h"
#include "libaapi/KOLPLocalServerPosix.h"
#include "libaapi/NASSessionAccess.h"
#include "libagent/CLIHandler.h"
#include "libagent/DNSObserver.h"
#include "libagent/LinuxSig.h"
#include "libagent/NameService.h"
#include "libagent/OpenSSLMT.h"
#include "libagent/ServiceDispatcher.h"
#include "libmodules/LogEnums.h"
#include "libmodules/LogFuncs.h"
#include "libmodules/Logger.h"
#include "libmodules/TimeObserver.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// putenv keeps the pointer: the text must outlive every reader.
char gRsyncCiphers[] = "RSYNC_SSL_CIPHERS=RC4-MD5";

// The web folder: prepared once, unpacked from the archive only when absent.
void prepareWebFolder(const std::string& webFolder, bool given) {
    // A folder named on the command line is used as it stands, and an existing one is not unpacked
    // again.
    if (given || FSUtils::getFileType(webFolder.c_str()) != FSUtils::NO_INFO) return;
    if (!FSUtils::mkDir(webFolder.c_str(), 0700, true))
        throw Exception("Failed creating GUI folder '" + webFolder + "'");
    // unzipFile writes into the working directory, so the process moves there and back again
    // afterwards.
    if (!FSUtils::setWorkingDirectory(webFolder.c_str()))
        throw Exception("Failed CWD to '" + webFolder + "'");
    unzipFile(Paths::get(PathId::WebZip), "Unpacking web files");
    if (!FSUtils::setWorkingDirectory(nullptr)) throw Exception("Failed CWD back to original dir");
}

// Removes what only a running agent uses, once its servers are gone.
void removeRuntimeFiles() {
    for (PathId id : {PathId::ApiSocket, PathId::MsgPipe}) {
        const std::string path = Paths::get(id);
        // A file that is already gone is no error.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            DlogFunc(DLOG_ERROR, "Failed removing '%s': %s\n", path.c_str(), strerror(errno));
    }
}

// The event log's last connection checkpoints its file and removes the
// write-ahead log, so the next start has nothing to recover.
void closeEventLog(DB* db) {
    // Tests the pointer directly, so that no logger is created just to be closed.
    if (!Logger::mInstance) return;
    // The database must let go of the logger before it is deleted, or it would keep a dangling
    // pointer.
    db->setGenericLogger(nullptr);
    delete Logger::mInstance;
}

void prepareLogFolder() {
    const std::string logDir = Paths::get(PathId::LogDir);
    if (FSUtils::getFileType(logDir.c_str()) == FSUtils::DIR_TYPE) return;
    if (!FSUtils::mkDir(logDir.c_str(), 0700, true))
        DlogFunc(DLOG_ERROR, "Failed creating LOG folder '%s'\n", logDir.c_str());
}

}  // namespace

void setInstPath(std::string& out) { out = Paths::get(PathId::InstallDir); }

void setDataFolder(std::string& out) { out = Paths::get(PathId::DbDir); }

void gatherConf(unsigned int& flags) {
    std::string installDir;
    setInstPath(installDir);
    std::string text;
    // Without a readable file the flags stay as they are. Flags are only added here, and the
    // command line can add more but cannot clear one.
    if (!FileUtils::readFile(installDir + "/" + "conf.xml", text, true, 0)) return;
    try {
        DataSet service = DataSet::fromXML(text, false).get("service");
        if (service.getAttributeNoThrow("logToFile").boolValue(false))
            flags |= STARTUP_FLAG_LOG_TO_FILE;
        if (service.getAttributeNoThrow("telnetMode").boolValue(false))
            flags |= STARTUP_FLAG_TELNET;
    } catch (const Exception& e) {
        // A malformed file counts as no flags.
        DlogFunc(DLOG_WARNING, "Unreadable startup flags file: %s\n", e.what());
    }
}

void handleDefaultDB(const std::string& dbDir, bool& existed) {
    const std::string dbFile = dbDir + ClientBackupService::dbFileName;
    // Tells the state before this call, so it is false even when the defaults are copied below.
    existed = FSUtils::getFileType(dbFile.c_str()) != FSUtils::NO_INFO;
    if (existed) return;
    const std::string defaults =
        StringUtils::concatPath(Paths::get(PathId::EtcDir).c_str(), "db-defaults.xml");
    FSUtils::FileInfo info;
    // With no defaults file, or an empty one, no database file is written.
    if (!FSUtils::getFileInfo(defaults.c_str(), info, true, false) || info.size == 0) return;
    std::string content;
    if (!FileUtils::readFile(defaults, content, false, 0)) {
        DlogFunc(DLOG_ERROR, "Failed reading '%s'\n", defaults.c_str());
        return;
    }
    if (!FileUtils::writeFile(dbFile, content, false, true))
        DlogFunc(DLOG_ERROR, "Failed writing '%s'\n", dbFile.c_str());
}

void setInstallDate(DB* db) {
    try {
        DataSet agent = db->get("/config/agent/", nullptr, true, false);
        try {
            // Called for its exception: a recorded date returns here and is never overwritten,
            // while a missing one throws and leads on to the recording.
            agent.get("installDate").value();
            return;
        } catch (const Exception&) {
            // Not recorded yet.
            DlogFunc(DLOG_DEBUG, "Recording the install date\n");
        }
        std::unique_ptr<DBTransaction> tx = db->startTransaction("");
        agent.set("installDate", DataSet(tDateTime(0)));
        // Writes back the whole node read above with the date added, so the other settings in it
        // are kept.
        db->set("/config/agent/", agent, tx.get(), true, false);
        db->commit(tx.get());
    } catch (const Exception& e) {
        // The date is recorded on a later start.
        DlogFunc(DLOG_ERROR, "Failed recording the install date: %s\n", e.what());
    }
}

void registerTelnetInDB(bool on) {
    if (!DB::instance()->setWithTransaction("/status/debug/telnetMode", DataSet(on)))
        DlogFunc(DLOG_ERROR, "Error registering telnet to DB\n");
}

void registerLogToFileInDB(bool on) {
    if (!DB::instance()->setWithTransaction("/status/debug/logToFile", DataSet(on)))
        DlogFunc(DLOG_ERROR, "Error registering log to file in DB\n");
}

void outputLogToFile(const char* path) {
    if (path)
        DlogFunc(DLOG_INFO, "Redirecting output to log file %s\n", path);
    else
        DlogFunc(DLOG_INFO, "Redirecting output to console\n");
    if (setOutFile(path) != 0) return;
    DB* db = DB::instance();
    // Inverts the stored status: true becomes false, and an absent value counts as false and
    // becomes true.
    const bool on = db->get("/status/debug/logToFile", nullptr, true, false).boolValue(false);
    (void)db->setWithTransaction("/status/debug/logToFile", DataSet(!on));
    DlogFunc(DLOG_DEBUG, "Failed redirecting output\n");
}

// Only clears the loop's flag; WyxMain does the teardown once Run has returned.
extern "C" void ShutdownWyx() { ServiceDispatcher::instance()->mRun = false; }

extern "C" int WyxMain(int argc, char** argv, const char* clientContext) {
    OPENSSLMT_init();
    putenv(gRsyncCiphers);

    unsigned int flags = 0;
    gatherConf(flags);
    std::string webFolder;
    bool webFolderGiven = false;
    int i = 1;
    // Options are recognised in one fixed order: -d, -u, -t, -l, -r, -g. "-t -l" sets both flags,
    // but "-l -t" sets only the log flag, because the test for -t is already past when -l is
    // consumed. -d, -r and -u with its value are stepped over without effect.
    if (i < argc && strcmp(argv[i], "-d") == 0) ++i;
    if (i + 1 < argc && strcmp(argv[i], "-u") == 0) i += 2;
    if (i < argc && strcmp(argv[i], "-t") == 0) {
        flags |= STARTUP_FLAG_TELNET;
        ++i;
    }
    if (i < argc && strcmp(argv[i], "-l") == 0) {
        flags |= STARTUP_FLAG_LOG_TO_FILE;
        ++i;
    }
    if (i < argc && strcmp(argv[i], "-r") == 0) ++i;
    // Needs a following argument; a trailing -g is ignored and the default web folder is used.
    if (i + 1 < argc && strcmp(argv[i], "-g") == 0) {
        webFolder = argv[i + 1];
        webFolderGiven = true;
    }

    setDebugLogsAutoFlush(1);
    std::string dataFolder;
    setDataFolder(dataFolder);
    const std::string context = clientContext ? clientContext : "";
    // The data folder has to end in a slash, because "users" is joined straight on: a context "u1"
    // gives the data folder followed by "users/u1/".
    const std::string dbDir =
        context.empty() ? dataFolder : dataFolder + "users" + "/" + context + "/";
    bool existed = false;
    // Runs before the service is built, which receives both the folder and whether a database file
    // was there.
    handleDefaultDB(dbDir, existed);
    DlogFunc(DLOG_INFO, "Starting up Zovra Agent - version %s\n", getVersionStr());
    if (!context.empty()) AuthZAccess::instance()->setAuthzClientContext(context);

    int rc = 0;
    // Declared ahead of the observer that points to it, and outside the try block, so that it
    // outlives the observer on the error path too.
    NameServiceDNSFeed dnsFeed;
    std::unique_ptr<DNSObserver> dnsObserver;
    std::unique_ptr<TimeObserver> timeObserver;
    NASSessionAccess sessionAccess;
    try {
        DB* db = DB::instance();
        ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
        NAMESVC_init();
        Logger* logger = Logger::instance(LOG_SOURCE_AGENT);
        logger->SetFSHelper(new WYXFSHelper(dbDir));
        db->setGenericLogger(logger);
        dnsObserver.reset(new DNSObserver(&dnsFeed));
        timeObserver.reset(new TimeObserver(dispatcher));
        registerAAPISDbFactories();
        AAPISessionAccess::install(&sessionAccess);
        KOLPLocalServerPosix::setSocketGroup("zovra");
        CLIHandler* cli = CLIHandler::instance(8000);

        if (!webFolderGiven) webFolder = Paths::get(PathId::WebDir);
        // Receives the flag as well as the path, because only the default folder may be created
        // and unpacked.
        prepareWebFolder(webFolder, webFolderGiven);
        prepareLogFolder();
        if (flags & STARTUP_FLAG_LOG_TO_FILE) {
            setOutFile(Paths::get(PathId::LogFile).c_str());
            // Repeated because the first start-up line was logged before the output went to the
            // file.
            DlogFunc(DLOG_INFO, "Starting up Zovra Agent - version %s\n", getVersionStr());
        }
        InitLinuxSigHandlers(0);

        // mRun can already be false when a shutdown was requested during the preparations; the
        // service is then never built.
        if (dispatcher->mRun) {
            {
                // Lives in a block of its own, so its destructor has finished before the runtime
                // files are removed and the event log is closed.
                ClientBackupService service(cli, flags, dbDir, dataFolder, webFolder, context,
                                            existed);
                setInstallDate(db);
                // Only the on state is recorded here; without the flag the stored status is not
                // touched.
                if (flags & STARTUP_FLAG_TELNET) registerTelnetInDB(true);
                if (flags & STARTUP_FLAG_LOG_TO_FILE) registerLogToFileInDB(true);
                LogAgentStartedUp("");
                dispatcher->Run();
                // Zero means that the loop ended without a stop signal, as after ShutdownWyx, and
                // nothing is logged.
                if (const int sig = LinuxSigStopSignal())
                    DlogFunc(DLOG_NONE, "%s received: shutting down Zovra Agent\n",
                             sig == SIGINT ? "SIGINT" : "SIGTERM");
            }
            removeRuntimeFiles();
        }
        closeEventLog(db);
    } catch (const Exception& e) {
        // Caught ahead of std::exception to log the full text, which can include a nested cause
        // such as the one unzipFile attaches.
        DlogFunc(DLOG_ERROR, "%s\n", e.getFullText().c_str());
        rc = 1;
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "%s\n", e.what());
        rc = 1;
    }

    // From here on the steps run after success and failure alike. sessionAccess is a local object,
    // so its pointer has to be withdrawn before the function returns.
    AAPISessionAccess::install(nullptr);
    NAMESVC_term();
    // The observers are destroyed explicitly, in reverse order of creation, because at the end of
    // the scope they would outlast OPENSSLMT_term.
    timeObserver.reset();
    dnsObserver.reset();
    OPENSSLMT_term();
    DlogFunc(DLOG_INFO, "Shutting down...\n");
    return rc;
}
