/*
 * Runs the query and answers its entry list, empty when there is none.
 */
#include "libmodules/LoggerQueryRequest_Normal.h"

void LoggerQueryRequest_Normal::performRequest() {
    DataSet logs = runQuery().getAttributeNoThrow("logs");
    mResult = logs == DataSet::NullDataSet ? DataSet(DataSet::LIST) : logs;
}
