/*
 * Turns the entries matching a log query into one comma-separated text. prepareQuery has to come
 * before performRequest, because the headings and columns it gathers decide what Logs2CSV writes.
 * performRequest then runs the query and passes its entry list to Logs2CSV, which leaves the
 * finished text in mResult.
 */
#include "libmodules/LoggerQueryRequest_Export.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "db/SchemaExceptions.h"

void LoggerQueryRequest_Export::prepareQuery(DataSet* request) {
    getIncludeColumns(request);
    DataSet filter = request->get("logsFilter");
    // The default fills in only for a missing limit: a request without "countLimit" gets 10000,
    // one that asks for 50 keeps 50. The base class is given the nested filter, not the request
    // around it.
    if (!filter.isExist("countLimit")) filter.set("countLimit", DataSet(kDefaultCountLimit));
    LoggerQueryRequest::prepareQuery(&filter);
}

void LoggerQueryRequest_Export::getIncludeData(DataSet::Iterator& item) {
    DataSet include = *item;
    // Heading and field are pushed together, so the same position in both lists describes one
    // column; adding to one alone would put headings over the wrong values.
    mHeaders.push_back(include.get("displayName").value());
    mIncludeColumns.push_back(include.get("field").value());
}

void LoggerQueryRequest_Export::performRequest() {
    DataSet logs = runQuery().getAttributeNoThrow("logs");
    // A result without "logs" counts as an empty list, so the export still has its heading line.
    mResult = Logs2CSV(logs == DataSet::NullDataSet ? DataSet(DataSet::LIST) : logs);
}

std::string LoggerQueryRequest_Export::csvCell(const std::string& text) {
    // The copy is needed because secureCSVField changes its argument in place.
    std::string cell = text;
    StringUtils::secureCSVField(cell);
    return cell;
}

DataSet LoggerQueryRequest_Export::Logs2CSV(DataSet logs) {
    try {
        std::string csv;
        // A comma follows the last cell too, here and in the entry lines below, so both kinds of
        // line have the same number of fields.
        for (const std::string& header : mHeaders) csv += csvCell(header) + ",";
        csv += "\n";
        for (DataSet::Iterator it = logs.begin(); !it.atEnd(); ++it) {
            DataSet entry = *it;
            std::string className;
            SchemaClass* schemaClass = nullptr;
            std::string message;
            bool plain = false;
            getSingleLogDetails(Schema::instance(), entry, className, schemaClass, message, plain);
            for (const std::string& column : mIncludeColumns) {
                std::string cell;
                if (column == "msg") {
                    cell = message;
                } else if (column == "topic" || column == "severity") {
                    cell = schemaClass->getMeta(column, nullptr);
                } else if (column == "more") {
                    if (!plain) {
                        for (DataSet::Iterator m = entry.begin(); !m.atEnd(); ++m) {
                            if (!isMoreMember(schemaClass, m.getId(), *m, mIncludeColumns))
                                continue;
                            // Members are joined into a single cell: a=1 and b=2 become "a:1 b:2
                            // ", with the space at the end kept.
                            cell += std::string(m.getId()) + ":" + (*m).value("") + " ";
                        }
                    }
                } else {
                    DataSet value = entry.getAttributeNoThrow(column);
                    // An absent field leaves the cell empty but still gets its comma, so later
                    // columns keep their place.
                    if (value != DataSet::NullDataSet) cell = value.value("");
                }
                csv += csvCell(cell) + ",";
            }
            csv += "\n";
        }
        return DataSet(csv.c_str());
    } catch (const DBException& e) {
        DlogFunc(DLOG_ERROR, "%s:%d - %s", "Logs2CSV", 112, e.what());
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "%s:%d - %s", "Logs2CSV", 112, e.what());
    }
    // Reached only after an exception: the rows built so far are discarded, and the caller gets
    // empty text instead of a partial export.
    return DataSet("");
}
