/*
 * Turns the "ServicesStatus" commands into management operations, pairing each operation with an
 * authentication object and giving both to mRunner with the server name. The attach and login
 * commands run as tasks, and execute returns their id for the caller to follow. isWebSsoEnabled
 * goes through executeOngoing and replies through the caller's answer object, while singleSignOn
 * is left to the ticket manager. sendPermLoginRequest and sendAttachDevice instead send on a
 * connector the caller already has.
 */
#include "libcloudBackup/portal/ManagementManager.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Password.h"
#include "db/DBException.h"
#include "db/DBInterface.h"
#include "libcloudBackup/portal/ManagementAuthenticationActivationCode.h"
#include "libcloudBackup/portal/ManagementAuthenticationNoAuth.h"
#include "libcloudBackup/portal/ManagementAuthenticationPassword.h"
#include "libcloudBackup/portal/ManagementAuthenticationSharedSecret.h"
#include "libcloudBackup/portal/ManagementAuthenticationUserCred.h"
#include "libcloudBackup/portal/ManagementOperationAttach.h"
#include "libcloudBackup/portal/ManagementOperationGetPublicInfo.h"
#include "libcloudBackup/portal/ManagementOperationGetReplacementCandidates.h"
#include "libcloudBackup/portal/ManagementOperationLogin.h"

#include <utility>

namespace {

const char* const kClass = "ServicesStatus";
// Constructor and destructor both walk this list, so a command added here is registered and
// unregistered together. It also needs a branch in execute, which throws on a name it does not
// know.
const char* const kTaskCommands[] = {"attachAndSave", "attach", "checkLogin", "singleSignOn"};

// The parameter's value when present and not null, else NullDataSet.
DataSet param(DataSet* params, const char* name) {
    if (!params || *params == DataSet::NullDataSet) return DataSet::NullDataSet;
    return params->getAttributeNoThrow(name);
}

bool present(const DataSet& value) { return value != DataSet::NullDataSet; }

// The fallback stands in only for a missing or null parameter; an empty text that was sent stays
// empty.
std::string textOr(DataSet* params, const char* name, const std::string& fallback) {
    const DataSet value = param(params, name);
    return present(value) ? value.value("") : fallback;
}

// Only a missing or null server throws; an empty text is passed on.
std::string requireServer(DataSet* params) {
    const DataSet server = param(params, "server");
    if (!present(server)) throw Exception("Failed to get server name");
    return server.value("");
}

}  // namespace

ManagementManager::ManagementManager(IManagementOperator* op, DBInterface* db, SSLCtx* ctx, NASSession* session,
                                     IPHelper* ipHelper, GSSAPIHelper* gssapiHelper, DeviceIdentity device,
                                     bool noWebSsoCommand)
    : mDB(db),
      mGSSAPIHelper(gssapiHelper),
      mDevice(std::move(device)),
      mIPHelper(ipHelper),
      mNoWebSsoCommand(noWebSsoCommand),
      mOperator(op),
      mSSOTickets(std::make_unique<SSOTicketManager>(db)),
      mRunner(db, ctx, session) {
    // The database gets a raw pointer to this object and is used again in the destructor, so it
    // must not be null and must outlive the manager.
    for (const char* command : kTaskCommands) mDB->registerCommandListener(kClass, command, this, CMD_PERM_CHANGE, "");
    if (!mNoWebSsoCommand) mDB->registerCommandListener(kClass, "isWebSsoEnabled", this, CMD_PERM_PUBLIC, "");
}

ManagementManager::~ManagementManager() {
    for (const char* command : kTaskCommands) mDB->unregisterCommandListener(kClass, command, "");
    // Repeats the constructor's condition, so a command that was not registered is not
    // unregistered either.
    if (!mNoWebSsoCommand) mDB->unregisterCommandListener(kClass, "isWebSsoEnabled", "");
}

DataSet ManagementManager::execute(const std::string&, const std::string& method, const std::string&,
                                   DataSet* params, NASSession* session) {
    int id = 0;
    if (method == "attachAndSave")
        id = attach(params, session, true);
    else if (method == "attach")
        id = attach(params, session, false);
    else if (method == "checkLogin")
        id = login(params, session);
    else if (method == "singleSignOn")
        return mSSOTickets->SingleSignOn(params);
    else
        throw Exception("Internal Error - ManagementManager got unexpected command " + method);
    // Id 0 stands for no task and gives a null answer; task 7 gives an object whose "id" is 7.
    if (id == 0) return DataSet::NullDataSet;
    DataSet answer(DataSet::OBJ);
    answer.setAttribute("id", DataSet(id));
    return answer;
}

OngoingCommandIface* ManagementManager::executeOngoing(const std::string& className, const std::string& method,
                                                       const std::string& path, DataSet* params,
                                                       CmdResponseIface* answer, NASSession* session) {
    if (method != "isWebSsoEnabled")
        return CommandListener::executeOngoing(className, method, path, params, answer, session);
    // An Exception, such as the one for a missing server, becomes error 1 on the answer and a null
    // return, so the caller still gets its reply.
    try {
        storeTrustCertificate(params, "FAILED to set /config/untrustedCertificate/trustCert: %s\n");
        // Handed to the operation as its default value: web sign-on counts as absent.
        DataSet fallback(DataSet::OBJ, "PublicInfo");
        fallback.setAttribute("hasWebSSO", DataSet(false));
        return getPublicInfo(params, answer, "hasWebSSO", fallback);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "ManagementManager::executeOngoing failed for %s with exception: %s\n", method.c_str(),
                 e.what());
        answer->cmdError(1, e.getMessage());
        return nullptr;
    }
}

void ManagementManager::storeTrustCertificate(DataSet* params, const char* failureFormat) {
    const DataSet trust = param(params, "trustCertificate");
    // Without the parameter the stored setting stays as it was; it is not reset to false.
    if (!present(trust)) return;
    // A refused commit or a DBException is only logged, so the command goes on with the old
    // setting. The format must hold exactly one %s, for the reason.
    try {
        if (!mDB->setWithTransaction("/config/untrustedCertificate/trustCert", DataSet(trust.boolValue())))
            DlogFunc(DLOG_DEBUG, failureFormat, "commit refused");
    } catch (const DBException& e) {
        DlogFunc(DLOG_DEBUG, failureFormat, e.what());
    }
}

int ManagementManager::attach(DataSet* params, NASSession* session, bool save) {
    const std::string server = requireServer(params);
    // Server and credentials are checked before the certificate setting is stored, so a request
    // lacking either throws without changing the database.
    std::unique_ptr<IManagementAuthentication> auth = generateAuthenticationMethod(params, session);
    const std::string user = textOr(params, "user", "");
    storeTrustCertificate(params, "FAILD to set /config/untrustedCertificate/trustCert: %s\n");
    const DataSet candidates = param(params, "getReplacementCandidates");
    // When true, the request lists candidates instead of attaching, and deviceToReplace is not
    // read.
    if (present(candidates) && candidates.boolValue(false)) {
        auto operation =
            std::make_unique<ManagementOperationGetReplacementCandidates>(mOperator, mDB, mDevice, user, save);
        return mRunner.runOperationAsTask(std::move(operation), std::move(auth), server);
    }
    // An empty text means that no device to replace was named.
    const std::string deviceToReplace = textOr(params, "deviceToReplace", "");
    auto operation = std::make_unique<ManagementOperationAttach>(mOperator, mDB, mDevice, user, save, deviceToReplace);
    return mRunner.runOperationAsTask(std::move(operation), std::move(auth), server);
}

// Unlike attach, reads no user and leaves the certificate setting alone.
int ManagementManager::login(DataSet* params, NASSession* session) {
    const std::string server = requireServer(params);
    std::unique_ptr<IManagementAuthentication> auth = generateAuthenticationMethod(params, session);
    auto operation = std::make_unique<ManagementOperationLogin>(mDB, mDevice.deviceMac, mDevice.osId, mIPHelper, true);
    return mRunner.runOperationAsTask(std::move(operation), std::move(auth), server);
}

OngoingCommandIface* ManagementManager::getPublicInfo(DataSet* params, CmdResponseIface* answer,
                                                      const std::string& name, DataSet defaultValue) {
    const std::string server = requireServer(params);
    auto operation = std::make_unique<ManagementOperationGetPublicInfo>(name, std::move(defaultValue));
    // Credentials among the parameters are not looked at, so this works for a caller who has none.
    return mRunner.runOperation(std::move(operation), std::make_unique<ManagementAuthenticationNoAuth>(), answer,
                                server);
}

// The first method found wins, in the order user credentials, password, activation code, shared
// secret: a request with both password and sharedSecret is signed with the password. None at all
// throws.
std::unique_ptr<IManagementAuthentication> ManagementManager::generateAuthenticationMethod(DataSet* params,
                                                                                           NASSession* session) {
    const DataSet userCredentials = param(params, "useUserCredentials");
    // An explicit false counts like a missing parameter and falls through to the other methods.
    if (present(userCredentials) && userCredentials.boolValue(false)) {
        const std::string server = requireServer(params);
        // Throws even if a password was sent too; there is no silent change to another method.
        if (!mGSSAPIHelper) throw Exception("Attaching using existing credentials is not supported on this computer");
        return std::make_unique<ManagementAuthenticationUserCred>(mGSSAPIHelper, textOr(params, "realm", ""), server,
                                                                  session);
    }
    const DataSet password = param(params, "password");
    // Presence decides, not content: an empty password is still chosen over a code or secret.
    if (present(password)) return std::make_unique<ManagementAuthenticationPassword>(password.value(""));
    const DataSet code = param(params, "activationCode");
    if (present(code)) return std::make_unique<ManagementAuthenticationActivationCode>(code.value(""));
    const DataSet secret = param(params, "sharedSecret");
    // The parameter is not in clear text; Password converts it here because the signing class
    // sends what it is given.
    if (present(secret))
        return std::make_unique<ManagementAuthenticationSharedSecret>(Password(secret.value("")).getClear());
    throw Exception("No authentication method found");
}

void ManagementManager::sendPermLoginRequest(KOLPConnector* connector, IManagementAuthentication* auth,
                                             AAPIBufferedResponseChannel* channel) {
    // The operation lives on the stack, so nothing may keep its address after sendOpRequest
    // returns. The connector, authentication and channel stay the caller's.
    ManagementOperationLogin operation(mDB, mDevice.deviceMac, mDevice.osId, mIPHelper, false);
    ManagementOperationRunner::sendOpRequest(&operation, auth, connector, channel);
}

void ManagementManager::sendAttachDevice(KOLPConnector* connector, const std::string& user,
                                         IManagementAuthentication* auth, AAPIBufferedResponseChannel* channel) {
    // Attaches with save off and no device to replace; as above, the operation ends with this
    // call.
    ManagementOperationAttach operation(mOperator, mDB, mDevice, user, false, "");
    ManagementOperationRunner::sendOpRequest(&operation, auth, connector, channel);
}
