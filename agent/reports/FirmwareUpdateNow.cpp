/*
 * Turns the update command into a POST of "updateFirmwareNow" to this device's path on the portal.
 * The command's own arguments are ignored: the target comes from the configured device name. A
 * missing management module and a database error both end in a trace and the same null answer as
 * success.
 */
#include "agent/reports/FirmwareUpdateNow.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/NASSession.h"
#include "libcloudBackup/portal/ManagementModule.h"

DataSet FirmwareUpdateNow::execute(const std::string&, const std::string&, const std::string&, DataSet*,
                                   NASSession*) {
    try {
        if (!mManagement) {
            DlogFunc(DLOG_ERROR, "%s: management module not set\n", "execute");
            return DataSet::NullDataSet;
        }
        DataSet command = NASSession::generateCmdDS("updateFirmwareNow", DataSet(DataSet::OBJ), 1);
        const std::string device = DB::instance()->get("/config/services/deviceName", nullptr, false, false).value("");
        // The name is the user's: it must not change the path.
        mManagement->aapiCommand(AAPI_POST, "/devices/" + StringUtils::urlEncode(device, false), command);
    } catch (const DBException& e) {
        DlogFunc(DLOG_ERROR, "%s : %s\n", "execute", e.what());
    }
    return DataSet::NullDataSet;
}
