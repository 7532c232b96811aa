/*
 * Gathers the fields of one log entry through chained calls: the typed methods turn their value
 * into text and pass it to text(), which adds it to the details and validity state held by the
 * builder. write() comes last and picks which of two entries is logged.
 */
#include "libmodules/LogDetailsBuilder.h"

#include "common/DetailString.h"
#include "db/Schema.h"
#include "libmodules/LogEnums.h"
#include "libmodules/Logger.h"

LogDetailsBuilder& LogDetailsBuilder::text(const char* name, const std::string& value,
                                           bool mandatory) {
    addToString(mDetails, name, value, mFirst, mandatory, mValid, mMissing);
    return *this;
}

LogDetailsBuilder& LogDetailsBuilder::enumeration(const char* name, const char* enumName,
                                                  int ordinal) {
    // The ordinal is turned into its option text during this call, so a throw here leaves the
    // chain before write() is reached.
    return text(name, enumString(enumName, ordinal));
}

LogDetailsBuilder& LogDetailsBuilder::number(const char* name, long long value) {
    return text(name, toString(value));
}

LogDetailsBuilder& LogDetailsBuilder::date(const char* name, const tDateTime& value) {
    return text(name, toString(value));
}

LogDetailsBuilder& LogDetailsBuilder::address(const char* name, const IPAddress& value,
                                              bool mandatory) {
    return text(name, toString(value), mandatory);
}

void LogDetailsBuilder::write(const std::string& userName) {
    if (mValid) {
        Log(mCode, userName, mDetails);
        return;
    }
    // The details gathered so far are left out of this entry.
    Log(kRecordDroppedCode, userName, droppedRecordDetails(mClassName, mMissing));
}
