/*
 * Translates a log query command into the parameters that Logger::Query takes, and offers helpers
 * for reading the entries that come back. A derived request fills mSources before prepareQuery,
 * which copies them, and calls runQuery only afterwards, since that passes mParams on as they
 * stand. Include columns are handed item by item to getIncludeData, which does nothing here and is
 * the hook for derived classes.
 */
#include "libmodules/LoggerQueryRequest.h"

#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "db/Field.h"
#include "db/SchemaExceptions.h"
#include "libmodules/Logger.h"

#include <algorithm>

namespace {

int intMember(DataSet params, const char* name, int dflt) {
    return params.getAttributeNoThrow(name).intValue(dflt);
}

std::string textMember(DataSet params, const char* name) {
    DataSet value = params.getAttributeNoThrow(name);
    // A missing member and an empty one both come back as "", so prepareQuery gives them the same
    // default.
    return value == DataSet::NullDataSet ? std::string() : std::string(value.value(""));
}

}  // namespace

LoggerQueryRequest::LoggerQueryRequest(CmdResponseIface* response, Logger* logger, NASSession*,
                                       const std::string&)
    : RequestAsync(response, "LogQueryRequest"),
      mLogger(logger),
      mKeepPeriod(logger->getLogKeepPeriod()) {}

void LoggerQueryRequest::prepareQuery(DataSet* request) {
    DataSet params = *request;
    std::string text = textMember(params, "minSeverity");
    // The query keeps severities up to this number, so the default of 7 is wider than a smaller
    // one. An unknown name is left to enumOrdinal to reject.
    mParams.minSeverity =
        static_cast<unsigned>(text.empty() ? 7 : enumOrdinal("LogSeverity", text));
    text = textMember(params, "topic");
    // 0 switches the topic filter off in the query, as it does for sourceType below.
    mParams.topic = static_cast<unsigned>(text.empty() ? 0 : enumOrdinal("LogTopic", text));
    mParams.minID = intMember(params, "minID", 0);
    mParams.countLimit = intMember(params, "countLimit", -1);
    // The keep period is in seconds and is cut to whole days: 200000 gives 2.
    mParams.maxAgeInDays = intMember(params, "maxAgeInDays", mKeepPeriod / 86400);
    mParams.descOrder = params.getAttributeNoThrow("descOrder").boolValue(true);
    mParams.detailsField = textMember(params, "detailsField");
    mParams.detailsVal = textMember(params, "detailsVal");
    text = textMember(params, "sourceType");
    mParams.sourceType =
        static_cast<unsigned>(text.empty() ? 0 : enumOrdinal("LogSourceType", text));
    mParams.startFrom = intMember(params, "startFrom", 0);
    mParams.sources = mSources;
    DataSet sortBy = params.getAttributeNoThrow("sortBy");
    if (sortBy != DataSet::NullDataSet) {
        for (DataSet::Iterator it = sortBy.begin(); !it.atEnd(); ++it) {
            DataSet item = *it;
            // Keys are appended in order of priority, so prepareQuery should run once per request;
            // a second call would add them again. Without "ascending" a key sorts downwards. The
            // field name is not checked until the statement is built.
            mParams.sortBy.push_back(LogQueryParams::SortKey{
                item.get("field").value(), item.getAttributeNoThrow("ascending").boolValue(false)});
        }
    }
}

void LoggerQueryRequest::getIncludeData(DataSet::Iterator&) {}

void LoggerQueryRequest::getIncludeColumns(DataSet* request) {
    DataSet include = request->getAttributeNoThrow("include");
    if (include == DataSet::NullDataSet) return;
    for (DataSet::Iterator it = include.begin(); !it.atEnd(); ++it) getIncludeData(it);
}

DataSet LoggerQueryRequest::runQuery() {
    return mLogger->Query(mParams);
}

void LoggerQueryRequest::getSingleLogDetails(Schema* schema, DataSet entry, std::string& className,
                                             SchemaClass*& schemaClass, std::string& message,
                                             bool& plain) {
    className = entry.getClass() ? entry.getClass() : "";
    // A null schema is reported like an unknown class, so callers have one kind of failure to
    // handle.
    if (!schema) throw NoSuchElementEx("class", className);
    schemaClass = schema->getClass(className);
    plain = className == "DebugLog" || className == "InfoLog" || className == "WarningLog" ||
            className == "ErrorLog";
    if (plain) {
        DataSet details = entry.getAttributeNoThrow("details");
        message = details == DataSet::NullDataSet ? "" : details.value("");
    } else {
        message = schemaClass->getMeta("msg", nullptr);
    }
}

bool LoggerQueryRequest::isMoreMember(SchemaClass* schemaClass, const char* name, DataSet value,
                                      const std::vector<std::string>& includeColumns) {
    if (!name || value == DataSet::NullDataSet) return false;
    // Inherited fields come from a base class and are not the entry's own details.
    if (schemaClass->getField(name)->inherited) return false;
    return std::find(includeColumns.begin(), includeColumns.end(), name) == includeColumns.end();
}
