/*
 * Skips the parser for a whitespace-only body and maps its Exception to null; other exception
 * types pass through.
 */
#include "libcloudBackup/portal/AnswerBody.h"

#include "common/Exception.h"

DataSet answerBodyOrNull(const std::string& body) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return DataSet::NullDataSet;
    try {
        return DataSet::fromXML(body);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}
