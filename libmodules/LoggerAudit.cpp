// The deep audit: configuration commits described as line differences of
// their XML text, and the API's state-changing commands and requests, all as
// entries of code 20180 while "enableDeepAuditLogs" is on.
#include "common/Dlog.h"
#include "common/EditDistanceMatrix.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "libmodules/AsyncLogger.h"
#include "libmodules/AuditMask.h"
#include "libmodules/LogFuncs_common.h"
#include "libmodules/Logger.h"

#include <boost/regex.hpp>

#include <exception>
#include <utility>
#include <vector>

namespace {

const char* const kSensitivePattern =
    "(<att id=\"[^\"]*?(?:passphrase|password|secret|certificate)[^\"]*?\">.*?<val>)(.*?)(<\\/"
    "val>)";
const char* const kSensitiveReplacement = "$1[***sensitive data masked out***]$3";

// Built once, on first use, by whichever thread comes first; only read after.
const boost::regex& sensitivePattern() {
    static const boost::regex pattern(kSensitivePattern, boost::regex::perl | boost::regex::mod_s);
    return pattern;
}

E_ChangeAction actionOfDiff(EditDistanceMatrix::eEditOperation op) {
    switch (op) {
        case EditDistanceMatrix::INSERT_OP: return 0;
        case EditDistanceMatrix::DELETE_OP: return 1;
        default: return 2;
    }
}

// Each request is recorded with the action named after its method.
E_ChangeAction actionOfMethod(GenericLogger::Method method) {
    switch (method) {
        case GenericLogger::Method::Put: return 14;     // write
        case GenericLogger::Method::Delete: return 11;  // delete
        case GenericLogger::Method::Post: return 12;    // post
        case GenericLogger::Method::Get: return 13;     // read
        default: return 10;                             // request
    }
}

}  // namespace

bool Logger::isDeepAuditOn() const { return mAsyncLogger && mAsyncLogger->mDeepAuditLogs; }

std::string Logger::MaskSensitiveFields(std::string text) {
    return boost::regex_replace(text, sensitivePattern(), kSensitiveReplacement,
                                boost::match_default | boost::format_perl);
}

void Logger::LogDBCommitAuditMsgs(DBTransaction* transaction) {
    if (!transaction || !mConfigDB || !isDeepAuditOn() || transaction->notifyAll) return;
    try {
        for (const DBTransaction::SubTreeChange& change : transaction->changes) {
            NASSession* session = transaction->session;
            if (!session) continue;
            const std::string sessionId = session->getId(true);
            const std::string& user = session->getUser();
            if (sessionId.empty() || user.empty()) continue;
            // Both sides masked as a client would read them, by schema type
            // and by attribute name, before they are compared: no secret
            // reaches the log, and a changed one shows as a changed line.
            DataSet before = mConfigDB->get(change.path, nullptr, false, true);
            DataSet after = change.data;
            if (after != DataSet::NullDataSet) {
                after = after.clone();
                mConfigDB->filterPasswords(change.path, after);
            }
            EditDistanceMatrix diff(change.path.c_str(), false);
            diff.SetSource(MaskSensitiveFields(DataSet::toXML(before, false, true)));
            diff.SetTarget(MaskSensitiveFields(DataSet::toXML(after, false, true)));
            std::vector<std::pair<EditDistanceMatrix::eEditOperation, std::string>> groups;
            diff.CreateDiffEvents(groups);
            for (const auto& group : groups)
                LogDeepAuditLog("Configuration Changed", actionOfDiff(group.first), 0, "",
                                change.path, sessionId, group.second, user);
        }
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Failed generating Deep Audit Log: %s", e.what());
    }
}

void Logger::LogDBCommandAuditMsg(const std::string& section, Method method, Result result,
                                  const std::string& failureReason, const AuditedCommand& command,
                                  const std::string& sessionId, const std::string& extraText,
                                  const std::string& source) {
    if (!mConfigDB || !isDeepAuditOn() || mConfigDB->isReadOnlyCommand(command.path, command.name)) return;
    std::string details;
    if (!extraText.empty()) details = extraText + " \n";
    details += "params: " + AuditMask(mConfigDB).commandParams(command.path, command.name, command.params);
    LogAuditMsg(section, method, result, failureReason, command.path + "/" + command.name, sessionId,
                MaskSensitiveFields(details), source);
}

void Logger::LogAuditMsg(const std::string& section, Method method, Result result,
                         const std::string& failureReason, const std::string& uri,
                         const std::string& sessionId, const std::string& details,
                         const std::string& source) {
    LogDeepAuditLog(section, actionOfMethod(method), result == Result::Success ? 0 : 1, failureReason, uri,
                    sessionId, details, source);
}
