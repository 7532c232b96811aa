// Entries received from other agents: their query parameters, the batches
// they send and the per-host bookkeeping in table agents.
#include "common/DetailString.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libmodules/AsyncLogger.h"
#include "libmodules/Logger.h"
#include "libmodules/LoggerSettings.h"

#include <cstring>

namespace {

const int kAgentQueryCountLimit = 1000;

bool isOwnMember(const char* name) {
    // These members stay out of the details text: time and username go to AddLog as arguments of
    // their own, id only feeds the bookkeeping, and source and sourceType give way to hostname and
    // LOG_SOURCE_AGENT.
    for (const char* skipped : {"id", "time", "username", "source", "sourceType"})
        if (strcmp(name, skipped) == 0) return true;
    return false;
}

std::string textOf(DataSet value) {
    return value != DataSet::NullDataSet && value.isType(DataSet::VAL) ? value.value() : "";
}

}  // namespace

RequestBuildAgentQuery* Logger::BuildAgentQuery(const std::string& hostname,
                                                CmdResponseIface* answer) {
    if (!mAsyncLogger) return nullptr;
    // Severity 6 applies when there are no settings. It is sent by its LogSeverity name because
    // the query command reads it back with enumOrdinal.
    const int minSeverity = mSettings ? mSettings->getMinSeverity() : 6;
    DataSet parameters(DataSet::OBJ, "QueryLogsParam");
    parameters.set("minSeverity", DataSet(enumString("LogSeverity", minSeverity).c_str()));
    parameters.set("countLimit", DataSet(kAgentQueryCountLimit));
    parameters.set("maxAgeInDays", DataSet(getLogKeepPeriod() / 86400));
    // Ascending order matters together with the count limit: a cut-off answer then lacks the
    // highest ids, so the largest + 1 that AddAgentLogs passes on does not jump over entries still
    // to be fetched.
    parameters.set("descOrder", DataSet(false));
    return mAsyncLogger->AddLogIdToAgentQueryRequest(answer, hostname, parameters);
}

void Logger::AddAgentLogs(const std::string& hostname, DataSet entries) {
    if (!mAsyncLogger || entries == DataSet::NullDataSet) return;
    Schema* schema = mConfigDB ? mConfigDB->getSchema() : Schema::instance();
    int largest = 0;
    for (DataSet::Iterator it = entries.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        // Counted before any check, so an entry that is dropped or filtered out below still moves
        // the agent's next id forward.
        const int id = entry.getAttributeNoThrow("id").intValue(0);
        if (id > largest) largest = id;
        const long long time = tDateTime(textOf(entry.getAttributeNoThrow("time"))).seconds();
        const std::string username = textOf(entry.getAttributeNoThrow("username"));
        std::string details;
        bool first = true;
        bool valid = true;
        std::string missing;
        for (DataSet::Iterator member = entry.begin(); !member.atEnd(); ++member) {
            if (isOwnMember(member.getId())) continue;
            const std::string text = textOf(*member);
            if (!text.empty())
                addToString(details, member.getId(), text, first, false, valid, missing);
        }
        const char* className = entry.getClass();
        // Has to precede the schema lookup, which then finds the new class and takes code and
        // topic from its meta values.
        if (className && strcmp(className, "FirmwareChanged") == 0)
            entry.setTypeData("AgentVersionChanged", false);
        int code = -1;
        E_LogTopic topic = -1;
        try {
            SchemaClass* cls = schema->getClass(entry.getClass() ? entry.getClass() : "");
            DataSet none;
            cls->validate(entry, nullptr, TypeInterface::STRICT, none, nullptr);
            if (!StringUtils::s2i(cls->getMeta("code", ""), code)) code = -1;
            topic = enumOrdinal("LogTopic", cls->getMeta("topic", ""));
        } catch (const std::exception&) {
            DlogFunc(DLOG_DEBUG, "Non valid log from agent dropped - hostname:%s class:%s",
                     hostname.c_str(), "Unknown");
            continue;
        }
        // An entry is kept only if its class has a numeric code and one of these three topics;
        // others are passed over silently.
        if (code != -1 && (topic == 3 || topic == 6 || topic == 7))
            mAsyncLogger->AddLog(code, username, details, time, hostname, LOG_SOURCE_AGENT);
    }
    // Ids 5, 9 and 7 give 10, the first id not yet seen. Zero means no entry had a positive id,
    // and the bookkeeping stays as it is.
    if (largest != 0) UpdateAgentDbId(hostname, -1, largest + 1);
}

void Logger::UpdateAgentDbId(const std::string& hostname, int dbid, int logid) {
    if (mAsyncLogger) mAsyncLogger->AddUpdateAgentDbIdRequest(hostname, dbid, logid);
}
