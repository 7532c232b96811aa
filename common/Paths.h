#pragma once
// Every default path of the system, in one table. Each entry can be moved by
// its environment variable, and tests move it further with an override.
// Look-ups are cheap and thread-safe; overrides are meant for tests and
// start-up, before worker threads run.
#include <string>

enum class PathId {
    EtcDir,         // schema.xml
    DbDir,          // db.xml and its journal
    StorageDir,
    InstallDir,     // conf.xml, res/
    ApiSocket,
    MsgPipe,
    WebZip,
    WebDir,
    LogDir,
    LogFile,
    PidFile,
    OsIdFile,
    ReportTmpDir,
    SyslogConf,
    MountTable,
    DevMarkerFile,    // its presence selects DevEtcConfigDir
    DevEtcConfigDir,
    EtcConfigDir,
    FileSystemsList,
    NasAuthorityCert,  // DER of the authority that NAS servers are issued by
    ResolvConf,        // name servers of the resolver
    NetRouteTable,     // the kernel's IPv4 routes, for the default interface
    NetClassDir,       // per-interface folders holding "address"
    UploadDir,         // files clients upload for the agent (configuration imports)
    OsRelease,         // the distribution's name and version
    TelnetPort,        // TCP port of the debugging command line (a number)
    KolpDefaultPort,   // server port for resources named by host or IP (a number)
    DeviceConfigCacheDir,  // the cloud cache of the device's own configuration backup
    DnsPort,          // UDP port of the name servers the resolver asks (a number)
    RsyncDir,         // folder of the rsync program installed with the agent
    StockRsync,       // the system's rsync, which that program runs
    RunDir,           // rule files of the local backup's rsync children
    ExcludeRuleFile,  // exclude rules of the backup storage
    RsyncLogFile,     // per-file log of the backup child
    RsyncDaemonLog,   // log of the restore and initial-transaction children
    UsersRoot,        // the folder of the users' homes
    UserAppDataDir,   // the agent's per-user data below each home (the tray's log)
    InstallerScript,  // replaces the agent from an uploaded setup image
    FirmwareKey,      // PEM public key that uploaded firmware images must be signed with
    SyncCacheRoot,    // folder of the sync cache; empty: the volume's ".zovra/cloudSync"
    SyncRoot,         // default two-way sync root; empty: the session user's home + "/Cumulo"
    PortalWebPort,    // port of the portal's web pages (empty: the scheme's own)
    BackupStartDelay, // seconds after start-up before a scheduled cloud backup may start (a number)
    SeedingPartLimit, // largest part file of a seeding archive, in bytes (a number)
    Count
};

class Paths {
public:
    // The override if set, else the environment variable if set and not
    // empty, else the built-in default.
    static std::string get(PathId id);
    static const char* envName(PathId id);
    static const char* defaultValue(PathId id);

    static void setOverride(PathId id, const std::string& value);
    static void clearOverrides();
};
