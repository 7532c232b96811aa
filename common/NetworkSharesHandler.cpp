/*
 * Finds network shares in the mount table and remembers their device ids, so that isNetworkMount
 * is a plain set lookup. The constructor fills the set and prepareDeviceIdCache refills it when it
 * has expired; isNetworkMount itself does not refresh, so a caller that needs current ids runs
 * prepareDeviceIdCache first. mLock guards the switch, the ids and the refresh time, while the
 * table and the mount points are read outside it.
 */
#include "common/NetworkSharesHandler.h"

#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/FileUtils.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"

namespace {

// File-system types that are network shares whatever their device reads.
const char* const kNetworkTypes[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs"};

// The mount table writes blanks and a few other bytes as octal escapes.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank. The first digit stops at 3 so that the
        // value fits in a byte; anything else after a backslash is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            // Steps over the three digits; the loop's own increment completes the move past the
            // escape.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool isNetworkShare(const std::string& device, const std::string& type) {
    // A device such as "server:/export" counts by its colon alone, whatever the type says.
    if (device.find(':') != std::string::npos || device == "-hosts") return true;
    for (const char* network : kNetworkTypes)
        if (type == network) return true;
    return false;
}

}  // namespace

NetworkSharesHandler::NetworkSharesHandler()
    : mExclude(false), mRefreshed(0), mLifetime(kCacheLifetime) {
    // Filled although exclusion starts off, so the ids are there as soon as it is turned on.
    updateDeviceIdCache();
}

time_t NetworkSharesHandler::now() const { return rs_calendar_time(); }

bool NetworkSharesHandler::excludeNetworkShares() {
    std::lock_guard<std::mutex> lock(mLock);
    return mExclude;
}

void NetworkSharesHandler::setExcludeNetworkShares(bool exclude) {
    std::lock_guard<std::mutex> lock(mLock);
    mExclude = exclude;
}

void NetworkSharesHandler::getMountPoints(std::vector<std::string>& paths) {
    std::string table = FileUtils::readAll(Paths::get(PathId::MountTable));
    std::vector<std::string> lines;
    StringUtils::tokenize(table, lines, "\n");
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        StringUtils::tokenize(line, fields, " \t");
        // The second field is the mount point; shorter lines are passed over.
        if (fields.size() >= 2) paths.push_back(unescapeMountField(fields[1]));
    }
}

void NetworkSharesHandler::getMounts(std::vector<std::pair<std::string, std::string>>& mounts) {
    std::string table = FileUtils::readAll(Paths::get(PathId::MountTable));
    std::vector<std::string> lines;
    StringUtils::tokenize(table, lines, "\n");
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        StringUtils::tokenize(line, fields, " \t");
        if (fields.size() >= 3) mounts.emplace_back(unescapeMountField(fields[1]), fields[2]);
    }
}

void NetworkSharesHandler::getNetworkSharesPaths(std::vector<std::string>& paths) {
    std::string table = FileUtils::readAll(Paths::get(PathId::MountTable));
    std::vector<std::string> lines;
    StringUtils::tokenize(table, lines, "\n");
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        StringUtils::tokenize(line, fields, " \t");
        // The fields used are the device, the mount point and the type, in that order.
        if (fields.size() < 4) continue;
        if (!isNetworkShare(fields[0], fields[2])) continue;
        std::string mountPoint = unescapeMountField(fields[1]);
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "%s: Network Shares %s ",
                     "NetworkSharesHandler::getNetworkSharesPaths", mountPoint.c_str());
        paths.push_back(mountPoint);
    }
}

void NetworkSharesHandler::updateDeviceIdCache() {
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "%s: Update device id cache",
                 "NetworkSharesHandler::updateDeviceIdCache");
    std::vector<std::string> paths;
    getNetworkSharesPaths(paths);
    std::set<long long> ids;
    for (const std::string& path : paths) {
        FSUtils::FileInfo info;
        // A share whose information cannot be read adds no id and is not recognised until a later
        // refresh succeeds.
        if (FSUtils::getFileInfo(path.c_str(), info, false, false)) ids.insert(info.dev);
    }
    std::lock_guard<std::mutex> lock(mLock);
    // The new set is complete before the lock is taken, so a reader meets either the old ids or
    // the new ones, not a mixture.
    mDeviceIds.swap(ids);
    mRefreshed = now();
}

void NetworkSharesHandler::prepareDeviceIdCache() {
    {
        // The block ends the lock before updateDeviceIdCache takes the same mutex; holding it
        // across that call would deadlock.
        std::lock_guard<std::mutex> lock(mLock);
        // Refreshed at 1000 with a lifetime of 60, the ids are kept at 1059 and read again at
        // 1060.
        if (!mExclude || now() - (mRefreshed + mLifetime) < 0) return;
    }
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "%s: Expiration time for Network mount-cache",
                 "NetworkSharesHandler::prepareDeviceIdCache");
    updateDeviceIdCache();
}

bool NetworkSharesHandler::isNetworkMount(long deviceId) {
    std::lock_guard<std::mutex> lock(mLock);
    // With exclusion off the answer is false for any device, whatever the set holds.
    return mExclude && mDeviceIds.count(deviceId) > 0;
}
