/*
 * Writes the agent's initial status record to the database and computes the GUID that goes into
 * it. apply builds the record from the version, the platform and getVersionGuid, which reads the
 * archive of pages on first use and afterwards answers from mGuid.
 */
#include "agent/reports/FirmwareDBListener.h"

#include "agent/reports/installFrame.h"
#include "common/AgentVersion.h"
#include "common/FSUtils.h"
#include "common/FileUtils.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Schema.h"
#include "fileSync/MD5Stream.h"

namespace {

constexpr int kOurPlatform = 11;

}  // namespace

void FirmwareDBListener::apply(DB*, DBTransaction* tx, const std::string&, DataSet) {
    // Only a transaction with notifyAll set gets through, so other changes do not put the upgrade
    // state back to idle.
    if (!tx->notifyAll) return;
    DataSet device = mDB->construct("DeviceStatus");
    device.setAttribute("runningFirmware", DataSet(getVersionStr()));
    device.setAttribute("platform", DataSet(getAgentPlatform().c_str()));
    DataSet installed(DataSet::OBJ, "InstalledFirmware");
    installed.setAttribute("version", DataSet(getVersionStr()));
    installed.setAttribute("md5", DataSet(""));
    installed.setAttribute("guid", DataSet(getVersionGuid().c_str()));
    device.setAttribute("installedFirmware", installed);
    DataSet upgrade(DataSet::OBJ, "DeviceUpgradeStatus");
    upgrade.setAttribute("status", DataSet(enumString("UpgradeStatus", installFrame::kIdle).c_str()));
    upgrade.setAttribute("newVersion", DataSet(""));
    device.setAttribute("upgrade", upgrade);
    (void)mDB->setWithTransaction("/status/device", device);
}

DataSet FirmwareDBListener::supply(const std::string&) { return DataSet::NullDataSet; }

std::string FirmwareDBListener::getVersionGuid() {
    if (!mGuid.empty()) return mGuid;
    FILE* file = FSUtils::openFile(Paths::get(PathId::WebZip), "r", false);
    // Nothing is cached on this path, so a later call tries the file again.
    if (!file) return std::string();
    MD5Stream digest;
    digest.init(nullptr);
    char buffer[4096];
    unsigned long got = 0;
    // The digest is fed pieces of at most 4096 bytes, so memory use does not grow with the
    // archive.
    while (FileUtils::readFromFile(file, buffer, sizeof buffer, got) && got > 0)
        digest.write(buffer, static_cast<int>(got));
    fclose(file);
    digest.close();
    mGuid = StringUtils::hexEncode(reinterpret_cast<const char*>(digest.getDigest()), MD5Stream::kDigestLength);
    return mGuid;
}

std::string FirmwareDBListener::getAgentPlatform() { return enumString("Platform", kOurPlatform); }
