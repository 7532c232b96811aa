/*
 * Gives the management operations their common sending and reading steps. post() wraps a command
 * and sends it through the connector, parseAnswer() and refusalText() read what comes back, and
 * makeResult() builds the data set to report.
 */
#include "libcloudBackup/portal/IManagementOperation.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementRC.h"

void IManagementOperation::post(KOLPConnector* connector, const std::string& command, const DataSet& param,
                                const std::string& url, AAPIBufferedResponseChannel* channel) {
    const std::string body = DataSet::toXML(NASSession::generateCmdDS(command, param, 1));
    // A connector without a live link returns null, which becomes an exception here, so the caller
    // learns at once that no answer will follow.
    if (!connector || !connector->sendKolpRequest(AAPI_POST, url, body, channel))
        throw Exception("Failed to send " + command + " to the portal");
}

DataSet IManagementOperation::parseAnswer(const std::string& body) {
    if (body.empty()) return DataSet::NullDataSet;
    return DataSet::fromXML(body);
}

std::string IManagementOperation::refusalText(const std::string& body) {
    try {
        DataSet answer = parseAnswer(body);
        if (answer != DataSet::NullDataSet) {
            DataSet msg = answer.getAttributeNoThrow("msg");
            if (msg != DataSet::NullDataSet) return msg.value("");
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "IManagementOperation: unreadable answer: %s\n", e.what());
    }
    // Reached for an empty body, unreadable XML or an answer without "msg".
    return "Unknown problem";
}

DataSet IManagementOperation::makeResult(const char* className, int rc) {
    DataSet result(DataSet::OBJ, className);
    result.setAttribute("rc", DataSet(managementRCName(rc)));
    return result;
}
