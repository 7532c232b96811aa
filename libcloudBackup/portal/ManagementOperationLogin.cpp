/*
 * Logs the device in by posting "loginDevice" to the URL of its configured name. sendOpRequest
 * stores the response interface and gathers the identity, authentication and network details, with
 * the device name and UID read from "/config/services/", where a saved attach puts them.
 * rcvResponse or abortResponse then reports the outcome through that interface.
 */
#include "libcloudBackup/portal/ManagementOperationLogin.h"

#include "common/AgentVersion.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "db/DBInterface.h"
#include "db/DataSet.h"
#include "libaapi/AAPIResponse.h"
#include "libagent/IPHelper.h"
#include "libcloudBackup/portal/IManagementAuthentication.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementRC.h"

#include <utility>

ManagementOperationLogin::ManagementOperationLogin(DBInterface* db, std::string deviceMac, std::string osId,
                                                   IPHelper* ipHelper, bool isTempLogin)
    : mDB(db), mDeviceMac(std::move(deviceMac)), mOsId(std::move(osId)), mIPHelper(ipHelper), mIsTempLogin(isTempLogin) {}

void ManagementOperationLogin::sendOpRequest(KOLPConnector* connector, IManagementAuthentication* auth,
                                             AAPIBufferedResponseChannel* channel, CmdResponseIface* response) {
    mResponse = response;
    mProgress = "Login to portal";
    DataSet param(DataSet::OBJ);
    param.setAttribute("deviceMac", DataSet(mDeviceMac.c_str()));
    param.setAttribute("osId", DataSet(mOsId.c_str()));
    if (auth) auth->setAuthOnReq(param);
    param.setAttribute("serverName", DataSet(connector->getServerName().c_str()));
    param.setAttribute("isTempLogin", DataSet(mIsTempLogin));
    DataSet deviceUID = mDB->get("/config/services/deviceUID", nullptr, false, false);
    // A missing UID is left out and does not stop the login, unlike a missing device name below.
    if (deviceUID != DataSet::NullDataSet) param.setAttribute("deviceUID", DataSet(deviceUID.value("")));
    // Network details are optional: an Exception is logged and the request goes on with what was
    // set so far. If getIfcMask throws, for example, privateIP is sent but privateNetmask and
    // deviceVersion are not.
    try {
        std::string address;
        // A nonzero return means no usable address; clearing it makes privateIP go out as empty
        // text.
        if (connector->getLocalAddr(address) != 0) address.clear();
        param.setAttribute("privateIP", DataSet(address.c_str()));
        const std::string mask = mIPHelper ? mIPHelper->getIfcMask(address) : std::string();
        param.setAttribute("privateNetmask", DataSet(mask.c_str()));
        param.setAttribute("deviceVersion", DataSet(getVersionStr()));
    } catch (const Exception&) {
        DlogFunc(DLOG_ERROR, "Failed to get device ip address for login command\n");
    }
    DataSet deviceName = mDB->get("/config/services/deviceName", nullptr, false, false);
    // The name forms the URL, "pc1" giving "/devices/pc1", so nothing can be posted without it.
    // This throw goes to the caller of sendOpRequest and not through mResponse.
    if (deviceName == DataSet::NullDataSet || deviceName.value("")[0] == '\0') throw Exception("No device name to log in with");
    post(connector, "loginDevice", param, std::string("/devices/") + deviceName.value(""), channel);
}

void ManagementOperationLogin::reportFailure(const std::string& text) {
    mProgress = text;
    if (mResponse) mResponse->cmdError(LoginFailure, text);
}

// The status alone decides success; the body is used only for the text of a refusal.
void ManagementOperationLogin::rcvResponse(const AAPIRequest*, const AAPIResponse& response, const std::string& body) {
    try {
        if (!mResponse) throw Exception("No response interface");
        if (response.mStatus != AAPI_RC_OK) {
            reportFailure(refusalText(body));
            return;
        }
        mProgress = "Finished successfully";
        mResponse->cmdComplete(makeResult("ManagementResult", LoginOK));
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "ManagementOperationLogin: Receive response failure %s\n", e.what());
        reportFailure(std::string("Failed with exception ") + e.what());
    }
}

void ManagementOperationLogin::abortResponse(const AAPIRequest*) { reportFailure("Failed to login"); }
