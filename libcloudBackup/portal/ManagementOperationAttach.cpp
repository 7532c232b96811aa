/*
 * Builds and posts the "attachDevice" request, then turns the portal's reply into an answer on the
 * CmdResponseIface given to sendOpRequest. sendOpRequest has to run first: it stores that
 * interface, and through buildOpRequest it fills mServerName, which is later saved with the
 * settings. A reply goes from rcvResponse to reportAttachAnswer, which lets handleAttachResponse
 * check and store it before the result is built from the members. When that check returns false,
 * mProgress holds the error text for the client.
 */
#include "libcloudBackup/portal/ManagementOperationAttach.h"

#include "common/AgentVersion.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "db/DBInterface.h"
#include "db/DBTransaction.h"
#include "libaapi/AAPIResponse.h"
#include "libcloudBackup/portal/IManagementAuthentication.h"
#include "libcloudBackup/portal/IManagementOperator.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementRC.h"

#include <utility>
#include <vector>

namespace {

// A read that throws Exception counts as a missing value, so callers test only for NullDataSet and
// an unreadable setting does not stop the attach.
DataSet readOrNull(DBInterface* db, const std::string& path) {
    try {
        return db->get(path, nullptr, false, false);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}

bool nonEmptyText(const DataSet& value) { return value != DataSet::NullDataSet && value.value("")[0] != '\0'; }

}  // namespace

ManagementOperationAttach::ManagementOperationAttach(IManagementOperator* op, DBInterface* db, DeviceIdentity device,
                                                     std::string user, bool save, std::string deviceToReplace)
    : mOperator(op),
      mDB(db),
      mDevice(std::move(device)),
      mDeviceUID(0),
      mHasDeviceUID(false),
      mSave(save),
      mUser(std::move(user)),
      mDeviceToReplace(std::move(deviceToReplace)) {}

// Splits at backslashes if the name has one, else at slashes; doubled, leading or trailing
// separators make no piece. "corp\ann" gives two pieces and "/domains/corp/adUsers/ann", "ann"
// gives "/users/ann", and "a/b/c" gives three pieces and throws. A name made only of separators
// has no piece and throws too.
std::string ManagementOperationAttach::getUserURL(const std::string& user) {
    const char separator = user.find('\\') != std::string::npos ? '\\' : '/';
    std::vector<std::string> pieces;
    std::string piece;
    // The separator added at the end flushes the last piece, which would otherwise stay in piece
    // and be lost.
    for (char c : user + separator) {
        if (c != separator) {
            piece += c;
        } else if (!piece.empty()) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    if (user.empty()) return "/";
    if (pieces.size() == 2) return "/domains/" + pieces[0] + "/adUsers/" + pieces[1];
    if (pieces.size() == 1) return "/users/" + user;
    throw Exception("Failed parsing username " + user);
}

// mServerName starts as the connector's server and is replaced by the default portal address only
// when the simplified mode is on and both the address and the activation code have text. If one is
// missing, a warning is logged and the ordinary request goes out.
DataSet ManagementOperationAttach::buildOpRequest(KOLPConnector* connector, IManagementAuthentication* auth) {
    DataSet param(DataSet::OBJ);
    mServerName = connector->getServerName();
    param.setAttribute("deviceMac", DataSet(mDevice.deviceMac.c_str()));
    param.setAttribute("osId", DataSet(mDevice.osId.c_str()));
    param.setAttribute("deviceType", DataSet(mDevice.deviceType.c_str()));
    param.setAttribute("transientDevice", DataSet(mDevice.transientDevice));
    DataSet parking = readOrNull(mDB, "/config/gui/simplifiedPortalConnectMode");
    if (parking != DataSet::NullDataSet && parking.boolValue(false)) {
        DataSet address = readOrNull(mDB, "/config/gui/defaultPortalAddress");
        DataSet code = readOrNull(mDB, "/status/device/ActivationCode");
        if (!nonEmptyText(address)) {
            DlogFunc(DLOG_WARNING, "Default portal address is missing\n");
        } else if (!nonEmptyText(code)) {
            DlogFunc(DLOG_WARNING, "Activation code is missing\n");
        } else {
            param.setAttribute("simplifiedConnectMode", DataSet(true));
            mServerName = address.value("");
            param.setAttribute("activationKey", DataSet(code.value("")));
            DlogFunc(DLOG_INFO, "Attaching device in parking mode\n");
        }
    }
    if (auth) auth->setAuthOnReq(param);
    // Set only after the mode is settled, since that choice may have replaced mServerName.
    param.setAttribute("serverName", DataSet(mServerName.c_str()));
    param.setAttribute("osName", DataSet(mDevice.osName.c_str()));
    param.setAttribute("deviceVersion", DataSet(getVersionStr()));
    DataSet hostName = readOrNull(mDB, "/config/device/hostname");
    param.setAttribute("hostName", hostName == DataSet::NullDataSet ? DataSet(DataSet::VAL) : DataSet(hostName.value("")));
    return param;
}

void ManagementOperationAttach::sendOpRequest(KOLPConnector* connector, IManagementAuthentication* auth,
                                              AAPIBufferedResponseChannel* channel, CmdResponseIface* response) {
    mResponse = response;
    mProgress = "Attaching device";
    DataSet param = buildOpRequest(connector, auth);
    // With no device to replace, the attribute is left out rather than sent empty.
    if (!mDeviceToReplace.empty()) param.setAttribute("deviceToReplace", DataSet(mDeviceToReplace.c_str()));
    post(connector, "attachDevice", param, getUserURL(mUser), channel);
}

void ManagementOperationAttach::reportFailure(int rc, const std::string& text) {
    mProgress = text;
    if (mResponse) mResponse->cmdError(rc, text);
}

// An Exception from parsing or from the checks ends here as AttachFailure instead of leaving the
// callback. Without a response interface the throw leads only to a log line and the progress text,
// because reportFailure skips a null mResponse.
void ManagementOperationAttach::rcvResponse(const AAPIRequest*, const AAPIResponse& response, const std::string& body) {
    try {
        if (!mResponse) throw Exception("No response interface");
        if (response.mStatus != AAPI_RC_OK) {
            reportFailure(AttachFailure, refusalText(body));
            return;
        }
        reportAttachAnswer(body, AttachFailure);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "ManagementOperationAttach: Receive response failure %s\n", e.what());
        reportFailure(AttachFailure, std::string("Failed with exception ") + e.what());
    }
}

// Throws on an empty answer, so callers need to catch Exception. They also test mResponse
// beforehand, as the success path uses it directly.
void ManagementOperationAttach::reportAttachAnswer(const std::string& body, int failureRC) {
    DataSet answer = parseAnswer(body);
    if (answer == DataSet::NullDataSet) throw Exception("Empty answer");
    if (!handleAttachResponse(answer)) {
        reportFailure(failureRC, mProgress);
        return;
    }
    DataSet result = makeResult("ManagementResult", AttachOK);
    result.setAttribute("lastLogin", DataSet(mLastLogin.c_str()));
    result.setAttribute("deviceName", DataSet(mDeviceName.c_str()));
    // Reported only if the portal sent one, so the initial 0 is not taken for an id.
    if (mHasDeviceUID) result.setAttribute("deviceUID", DataSet(mDeviceUID));
    mProgress = "Finished successfully";
    mResponse->cmdComplete(result);
}

void ManagementOperationAttach::abortResponse(const AAPIRequest*) {
    mProgress = "Failed to attach device";
    if (mResponse) mResponse->cmdError(AttachFailure, mProgress);
}

// The device name is required in both modes, the shared secret only outside the simplified mode.
// With a name but no secret, the answer is accepted when the mode is on and fails with "Failed to
// get shared secret" when it is off. The mode is read again here, so the setting at the time of
// the answer decides.
bool ManagementOperationAttach::handleAttachResponse(DataSet& answer) {
    DataSet secret = answer.getAttributeNoThrow("sharedSecret");
    DataSet lastLogin = answer.getAttributeNoThrow("lastLogin");
    DataSet deviceName = answer.getAttributeNoThrow("deviceName");
    DataSet deviceUID = answer.getAttributeNoThrow("deviceUID");
    DataSet parking = readOrNull(mDB, "/config/gui/simplifiedPortalConnectMode");
    const bool parkingMode = parking != DataSet::NullDataSet && parking.boolValue(false);
    if (deviceName == DataSet::NullDataSet || (!parkingMode && secret == DataSet::NullDataSet)) {
        const char* missing = deviceName == DataSet::NullDataSet ? "device name" : "shared secret";
        mProgress = std::string("Failed to get ") + missing;
        DlogFunc(DLOG_ERROR, "Failed to get %s\n", missing);
        return false;
    }
    if (secret != DataSet::NullDataSet) mSharedSecret = secret.value("");
    if (lastLogin != DataSet::NullDataSet) mLastLogin = lastLogin.value("");
    mDeviceName = deviceName.value("");
    if (deviceUID != DataSet::NullDataSet) {
        mDeviceUID = deviceUID.int64Value();
        mHasDeviceUID = true;
    }
    // Comes after the check of the required fields, so an incomplete answer leaves the connection
    // alone. It also happens when nothing is to be saved.
    if (mOperator) mOperator->disconnectPermanently();
    if (!mSave) return true;
    try {
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        // Starts from the defaults and not from what "/config/services/" holds now, so values
        // found only there are not copied into the new settings.
        DataSet settings = mDB->get("/defaults/ServicesSettings/", tx.get(), false, false);
        settings.setAttribute("serverName", DataSet(mServerName.c_str()));
        if (secret != DataSet::NullDataSet) settings.setAttribute("sharedSecret", DataSet(mSharedSecret.c_str()));
        settings.setAttribute("lastLogin", DataSet(mLastLogin.c_str()));
        settings.setAttribute("deviceName", DataSet(mDeviceName.c_str()));
        settings.setAttribute("user", DataSet(mUser.c_str()));
        if (mHasDeviceUID) settings.setAttribute("deviceUID", DataSet(mDeviceUID));
        mDB->set("/config/services/", settings, tx.get(), true, false);
        // A refused commit returns false instead of throwing. Throwing tx->error here sends its
        // text through the catch below into mProgress, and from there to the client.
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "ManagementOperationAttach handleAttachResponse Exception: %s\n", e.what());
        mProgress = e.what();
        return false;
    }
    return true;
}
