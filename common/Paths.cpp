/*
 * Resolves a PathId to a text through three layers: an override held in memory, an environment
 * variable, then a fallback from a compile-time table. The id's number is the index into both the
 * table and the override array, so the two stay parallel. One mutex guards the overrides, while
 * the table is constant and read without it. Ports, seconds and sizes are kept as digits in text,
 * for the caller to convert.
 */
#include "common/Paths.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace {

struct PathEntry {
    PathId id;
    const char* env;
    const char* fallback;
};

// Row n must hold the PathId numbered n, since entry() finds a row by index. The array is sized by
// PathId::Count, so a new id needs a row at the matching position; a forgotten one leaves a zeroed
// row at the end, whose id reads as EtcDir and fails the order check at compile time.
constexpr std::array<PathEntry, static_cast<size_t>(PathId::Count)> kTable{{
    {PathId::EtcDir, "ZOVRA_ETCDIR", "/Library/zovra-agent"},
    {PathId::DbDir, "ZOVRA_DBDIR", "/etc/zovra/"},
    {PathId::StorageDir, "ZOVRA_STORAGEDIR", "/"},
    {PathId::InstallDir, "ZOVRA_INSTALLDIR", "/Library/zovra-agent"},
    {PathId::ApiSocket, "ZOVRA_API_SOCKET", "/Library/zovra-agent/res/zovrad_api"},
    {PathId::MsgPipe, "ZOVRA_MSG_PIPE", "/Library/zovra-agent/res/naspipe"},
    {PathId::WebZip, "ZOVRA_WEB_ZIP", "/Library/zovra-agent/res/gui.zip"},
    {PathId::WebDir, "ZOVRA_WEB_DIR", "/Library/zovra-agent/res/www"},
    {PathId::LogDir, "ZOVRA_LOGDIR", "/var/log/zovra"},
    {PathId::LogFile, "ZOVRA_LOGFILE", "/var/log/zovra/agent.log"},
    {PathId::PidFile, "ZOVRA_PIDFILE", "/var/run/zovra-agent.pid"},
    {PathId::OsIdFile, "ZOVRA_OSID_FILE", "/etc/zovra/osid"},
    {PathId::ReportTmpDir, "ZOVRA_REPORT_TMPDIR", "/flash/logs/tmp"},
    {PathId::SyslogConf, "ZOVRA_SYSLOG_CONF", "/flash/syslog.conf"},
    {PathId::MountTable, "ZOVRA_MOUNT_TABLE", "/proc/mounts"},
    {PathId::DevMarkerFile, "ZOVRA_DEV_MARKER", "/.zovradev"},
    {PathId::DevEtcConfigDir, "ZOVRA_DEV_ETC_CONFIG_DIR", "/etc/"},
    {PathId::EtcConfigDir, "ZOVRA_ETC_CONFIG_DIR", "/var/etc/"},
    {PathId::FileSystemsList, "ZOVRA_FILESYSTEMS_LIST", "/proc/filesystems"},
    {PathId::NasAuthorityCert, "ZOVRA_NAS_AUTHORITY_CERT", "/Library/zovra-agent/res/nas-ca.der"},
    {PathId::ResolvConf, "ZOVRA_RESOLV_CONF", "/etc/resolv.conf"},
    {PathId::NetRouteTable, "ZOVRA_NET_ROUTE_TABLE", "/proc/net/route"},
    {PathId::NetClassDir, "ZOVRA_NET_CLASS_DIR", "/sys/class/net"},
    {PathId::UploadDir, "ZOVRA_UPLOAD_DIR", "/Library/zovra-agent/upload"},
    {PathId::OsRelease, "ZOVRA_OS_RELEASE", "/etc/os-release"},
    {PathId::TelnetPort, "ZOVRA_TELNET_PORT", "8000"},
    {PathId::KolpDefaultPort, "ZOVRA_KOLP_PORT", "995"},
    {PathId::DeviceConfigCacheDir, "ZOVRA_DEVCONF_CACHE_DIR", "/var/.zovra"},
    {PathId::DnsPort, "ZOVRA_DNS_PORT", "53"},
    {PathId::RsyncDir, "ZOVRA_RSYNC_DIR", "/Library/zovra-agent/bin"},
    {PathId::StockRsync, "ZOVRA_STOCK_RSYNC", "/usr/bin/rsync"},
    {PathId::RunDir, "ZOVRA_RUNDIR", "/var/run/zovra"},
    {PathId::ExcludeRuleFile, "ZOVRA_EXCLUDE_RULE_FILE", "/var/run/zovra/ExcludeRule.txt"},
    {PathId::RsyncLogFile, "ZOVRA_RSYNC_LOG_FILE", "./rsync_log_file.txt"},
    {PathId::RsyncDaemonLog, "ZOVRA_RSYNC_DAEMON_LOG", "/var/log/rsync.log"},
    {PathId::UsersRoot, "ZOVRA_USERS_ROOT", "/home"},
    {PathId::UserAppDataDir, "ZOVRA_USER_APPDATA", ".local/share/Zovra Networks Ltd/zovra-agent"},
    {PathId::InstallerScript, "ZOVRA_INSTALLER", "/Library/zovra-agent/scripts/uninstall-zovra-agent.sh"},
    {PathId::FirmwareKey, "ZOVRA_FIRMWARE_KEY", "/Library/zovra-agent/res/firmware-signing.pem"},
    {PathId::SyncCacheRoot, "ZOVRA_SYNC_CACHE_ROOT", ""},
    {PathId::SyncRoot, "ZOVRA_SYNC_ROOT", ""},
    {PathId::PortalWebPort, "ZOVRA_PORTAL_WEB_PORT", ""},
    {PathId::BackupStartDelay, "ZOVRA_BACKUP_START_DELAY", "300"},
    {PathId::SeedingPartLimit, "ZOVRA_SEEDING_PART_LIMIT", "1073741824"},
}};

constexpr bool tableInOrder() {
    for (size_t i = 0; i < kTable.size(); ++i)
        if (static_cast<size_t>(kTable[i].id) != i) return false;
    return true;
}
static_assert(tableInOrder(), "path table rows must follow PathId order");

std::mutex gOverrideLock;
// The optional tells "no override" from an override with an empty text, which get() returns as it
// is.
std::array<std::optional<std::string>, kTable.size()> gOverrides;

// at() throws std::out_of_range for PathId::Count or a number beyond the table.
const PathEntry& entry(PathId id) { return kTable.at(static_cast<size_t>(id)); }

}  // namespace

std::string Paths::get(PathId id) {
    {
        std::lock_guard<std::mutex> lock(gOverrideLock);
        const auto& over = gOverrides.at(static_cast<size_t>(id));
        // A copy is made while the lock is held, so a later clearOverrides() cannot touch what the
        // caller got.
        if (over) return *over;
    }
    const char* fromEnv = std::getenv(entry(id).env);
    // A variable set to nothing counts as unset. Without an override, ZOVRA_DNS_PORT=5353 makes
    // DnsPort "5353"; empty or unset, it is "53".
    if (fromEnv && *fromEnv) return fromEnv;
    return entry(id).fallback;
}

const char* Paths::envName(PathId id) { return entry(id).env; }

// The built-in value, even while an override or the environment moves the entry.
const char* Paths::defaultValue(PathId id) { return entry(id).fallback; }

void Paths::setOverride(PathId id, const std::string& value) {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    gOverrides.at(static_cast<size_t>(id)) = value;
}

void Paths::clearOverrides() {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    for (auto& o : gOverrides) o.reset();
}
