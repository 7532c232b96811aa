/*
 * Writes the twelve-field task summary as one LogDetailsBuilder chain, with the code, the class
 * name and the strictness of syncid chosen by the caller.
 */
#include "libmodules/LogFuncs_shared.h"

#include "libmodules/LogDetailsBuilder.h"

void writeTaskSummary(int code, const char* className, bool syncidMandatory,
                      const std::string& Name, const tDateTime& startTime,
                      E_ExecutionMode executionMode, E_GenericRC resultCode,
                      const std::string& resultMsg, long long totalFiles, long long totalSize,
                      long long transferredFiles, long long transferredSize,
                      const std::string& syncid, E_SyncMode syncMode, E_RepliType syncType,
                      const std::string& userName) {
    // The builder is a temporary that lives until the end of this statement, so write() has to
    // close the chain. The order of the calls is the order of the fields in the text. Name and
    // resultMsg use the default mandatory flag, so either one being empty drops the summary.
    LogDetailsBuilder(code, className)
        .text("Name", Name)
        .date("startTime", startTime)
        .enumeration("executionMode", "ExecutionMode", executionMode)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalFiles", totalFiles)
        .number("totalSize", totalSize)
        .number("transferredFiles", transferredFiles)
        .number("transferredSize", transferredSize)
        .text("syncid", syncid, syncidMandatory)
        .enumeration("syncMode", "SyncMode", syncMode)
        .enumeration("syncType", "RepliType", syncType)
        .write(userName);
}
