#pragma once
// Builds one event-log entry of a "Log" class from its values alone: the
// field names, their order, which fields are mandatory and which are
// enumerations come from the class as the logger's catalogue loaded it from
// the schema, so no record layout is written twice. The details are
// written, or, when a mandatory field is empty, the 30005 entry naming the
// class and the last missing field. Values are converted as they are added,
// so an enumeration ordinal unknown to the schema throws DBException and
// nothing is written. A local value: any thread, one builder per entry.
#include "common/IPAddress.h"
#include "common/tBaseTimeDate.h"
#include "libmodules/Logger.h"

#include <string>

class Field;

class LogRecordBuilder {
public:
    // Throws NoSuchElementEx when the catalogue has no log class of that name.
    explicit LogRecordBuilder(const std::string& className);

    // The value of the next field. An integer is the ordinal of the option
    // where the field is an enumeration.
    LogRecordBuilder& add(const std::string& value);
    LogRecordBuilder& add(long long value);
    LogRecordBuilder& add(const tDateTime& value);
    LogRecordBuilder& add(const IPAddress& value);

    // Throws Exception, writing nothing, unless every field has its value.
    void write(const std::string& userName);

private:
    const Field& nextField() const;
    LogRecordBuilder& addText(const std::string& value);

    Logger* mLogger;
    const Logger::LogCodeInfo* mRecord;
    size_t mNext = 0;
    std::string mDetails;
    bool mFirst = true;
    bool mValid = true;
    std::string mMissing;
};

// One entry of className, its values in the class's field order.
template <typename... Values>
void writeLogRecord(const std::string& className, const std::string& userName,
                    const Values&... values) {
    LogRecordBuilder builder(className);
    (builder.add(values), ...);
    builder.write(userName);
}
