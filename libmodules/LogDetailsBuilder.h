#pragma once
// Renders the details text of one event-log entry field by field in the
// code's order and writes it, or, when a mandatory field is empty, the
// 30005 entry naming the class and the (last) missing field. Conversions
// (enumerations through the schema) happen before anything is written, so
// an enumeration out of range throws and writes nothing. A local value:
// any thread, one builder per call.
#include "common/IPAddress.h"
#include "common/tBaseTimeDate.h"

#include <string>

class LogDetailsBuilder {
public:
    LogDetailsBuilder(int code, const char* className) : mCode(code), mClassName(className) {}

    LogDetailsBuilder& text(const char* name, const std::string& value, bool mandatory = true);
    LogDetailsBuilder& enumeration(const char* name, const char* enumName, int ordinal);
    LogDetailsBuilder& number(const char* name, long long value);
    LogDetailsBuilder& date(const char* name, const tDateTime& value);
    LogDetailsBuilder& address(const char* name, const IPAddress& value, bool mandatory = true);

    void write(const std::string& userName);

private:
    int mCode;
    const char* mClassName;
    std::string mDetails;
    bool mFirst = true;
    bool mValid = true;
    std::string mMissing;
};
