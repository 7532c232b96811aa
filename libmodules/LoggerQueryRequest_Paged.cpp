/*
 * Answers a query with its result object, whose "logs" list is rebuilt when the request names
 * include columns. prepareQuery gathers those columns first, and performRequest passes the query
 * result through PostProcessPagedQuery. There each entry becomes an object with one member per
 * requested column, in place of the stored fields.
 */
#include "libmodules/LoggerQueryRequest_Paged.h"

#include "common/Dlog.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"

void LoggerQueryRequest_Paged::prepareQuery(DataSet* request) {
    getIncludeColumns(request);
    LoggerQueryRequest::prepareQuery(request);
}

void LoggerQueryRequest_Paged::getIncludeData(DataSet::Iterator& item) {
    // An include item is the field name itself here, unlike the export, where it is an object that
    // also carries a heading.
    mIncludeColumns.push_back((*item).value());
}

void LoggerQueryRequest_Paged::performRequest() {
    mResult = PostProcessPagedQuery(runQuery());
}

DataSet LoggerQueryRequest_Paged::PostProcessPagedQuery(DataSet result) {
    // Without include columns there is nothing to reduce to, so the entries go out whole.
    if (mIncludeColumns.empty()) return result;
    try {
        DataSet projected(DataSet::LIST);
        DataSet logs = result.getAttributeNoThrow("logs");
        if (logs == DataSet::NullDataSet) return result;
        for (DataSet::Iterator it = logs.begin(); !it.atEnd(); ++it) {
            DataSet entry = *it;
            std::string className;
            SchemaClass* schemaClass = nullptr;
            std::string message;
            bool plain = false;
            // Fills the four locals from the entry. They are declared inside the loop so that no
            // class or message carries over from the entry before.
            getSingleLogDetails(Schema::instance(), entry, className, schemaClass, message, plain);
            DataSet row(DataSet::OBJ);
            for (const std::string& column : mIncludeColumns) {
                if (column == "msg") {
                    row.set(column.c_str(), DataSet(message.c_str()));
                } else if (column == "topic" || column == "severity") {
                    row.set(column.c_str(), DataSet(schemaClass->getMeta(column, nullptr).c_str()));
                } else if (column == "more") {
                    // "more" has two shapes: empty text for a plain entry, otherwise a list of key
                    // and value objects. A reader of the answer has to accept both.
                    if (plain) {
                        row.set(column.c_str(), DataSet(""));
                        continue;
                    }
                    DataSet more(DataSet::LIST);
                    for (DataSet::Iterator m = entry.begin(); !m.atEnd(); ++m) {
                        if (!isMoreMember(schemaClass, m.getId(), *m, mIncludeColumns)) continue;
                        DataSet pair(DataSet::OBJ);
                        pair.set("key", DataSet(m.getId()));
                        pair.set("value", DataSet((*m).value("")));
                        more.add(pair, -1, true);
                    }
                    row.set(column.c_str(), more);
                } else {
                    // A field the entry lacks is still set, as empty text, so the rows of a page
                    // share the same members.
                    DataSet value = entry.getAttributeNoThrow(column);
                    row.set(column.c_str(),
                            DataSet(value == DataSet::NullDataSet ? "" : value.value("")));
                }
            }
            projected.add(row, -1, true);
        }
        // Only "logs" is replaced; the other members of the result, such as "hasMore", go out as
        // the query gave them.
        result.set("logs", projected);
        return result;
    } catch (const DBException& e) {
        DlogFunc(DLOG_ERROR, "%s:%d - %s", "PostProcessPagedQuery", 95, e.what());
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "%s:%d - %s", "PostProcessPagedQuery", 95, e.what());
    }
    // After an exception the whole result is replaced by empty text, so the page loses its other
    // members as well as its entries.
    return DataSet("");
}
