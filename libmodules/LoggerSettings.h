#pragma once
// Connects the event log to the configuration: applies the settings of
// "/config/logging/general" (keep period, minimum severity, deep audit,
// volume, trace level), publishes the log database's id once, starts volume
// switches, and serves the log commands of "GenLogConfig" ("query",
// "pagedQuery", "exportToExcel") and "DeviceSettings" at "/config/device"
// ("debug", "getCurrentLogLevel", "writeToLog").
//
// Created by Logger::InitDB and owned by the logger; the configuration
// database must outlive it. Every listener step and command runs on the
// main thread; the keep period is also read by other threads.
#include "db/CommandListener.h"
#include "db/DBListener.h"

#include <atomic>
#include <string>

class DB;
class Logger;

class LoggerSettings : public DBListener, public CommandListener {
public:
    static const char* const kSettingsPath;

    LoggerSettings(Logger* logger, DB* db);
    ~LoggerSettings() override;
    LoggerSettings(const LoggerSettings&) = delete;
    LoggerSettings& operator=(const LoggerSettings&) = delete;

    bool canonize(DB* db, DBTransaction* tx, const std::string& path, DataSet data,
                  std::vector<std::string>* problems) override;
    // Refuses a "minSeverity" that names no severity: it would store nothing.
    bool verify(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "logger"; }

    DataSet execute(const std::string& className, const std::string& command,
                    const std::string& path, DataSet* params, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params,
                                        CmdResponseIface* response, NASSession* session) override;

    // Looks the configured volume up here and queues the switch on the read
    // connection; dropped when there is none.
    void LaunchAsyncVolumeSwitch(DBTransaction* tx);

    // Sets the trace level word and raises "logLevelChanged".
    static void setDebugLevel(unsigned level);
    // Stores the word in the configuration; the commit applies it.
    static void setDebugLevelInDb(unsigned level);
    static DB* mDB;

    int getKeepPeriod() const { return mKeepPeriod; }
    int getMinSeverity() const { return mMinSeverity; }
    const std::string& getVolume() const { return mVolume; }
    bool isDeepAuditOn() const { return mDeepAuditLogs; }

private:
    void applyGeneral(DBTransaction* tx, DataSet value);
    void applyVolumes(DataSet volumes);
    void applyVolumesStatus(DBTransaction* tx, DataSet status);

    std::atomic<int> mKeepPeriod;
    std::atomic<int> mMinSeverity;
    Logger* mLogger;
    DataSet mLastSettings;
    std::string mVolume;
    bool mDbIdPublished = false;
    DataSet mVolumes;
    std::atomic<bool> mDeepAuditLogs{false};
};
