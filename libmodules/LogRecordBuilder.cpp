/*
 * Builds an entry's details text one value at a time against a field list that the logger's
 * catalogue fixes. Each add converts its value to text and passes it to addText, which appends it
 * under the name at mNext and moves on. write then checks that the count is complete and sends the
 * details, or a dropped-record entry, to the logger.
 */
#include "libmodules/LogRecordBuilder.h"

#include "common/DetailString.h"
#include "common/Exception.h"
#include "db/Field.h"
#include "db/SchemaClass.h"
#include "db/SchemaExceptions.h"
#include "libmodules/LogEnums.h"

LogRecordBuilder::LogRecordBuilder(const std::string& className)
    : mLogger(Logger::instance(LOG_SOURCE_IMPLICIT)), mRecord(mLogger->findLogClass(className)) {
    if (!mRecord) throw NoSuchElementEx("log class", className);
}

// Only looks at the field and leaves mNext alone, so add(long long) can read its type before
// addText fetches the same field again.
const Field& LogRecordBuilder::nextField() const {
    if (mNext >= mRecord->fields.size())
        throw Exception("Log class " + mRecord->schemaClass->name + " has only " +
                        std::to_string(mRecord->fields.size()) + " fields");
    return *mRecord->schemaClass->getField(mRecord->fields[mNext]);
}

LogRecordBuilder& LogRecordBuilder::addText(const std::string& value) {
    const Field& field = nextField();
    addToString(mDetails, mRecord->fields[mNext].c_str(), value, mFirst, field.mandatory, mValid,
                mMissing);
    // Advances only after the append, so an exception above leaves this field still pending.
    ++mNext;
    return *this;
}

LogRecordBuilder& LogRecordBuilder::add(const std::string& value) { return addText(value); }

LogRecordBuilder& LogRecordBuilder::add(long long value) {
    const char* type = nextField().type.typeName;
    if (mRecord->schemaClass->schema->enums.count(type))
        return addText(enumString(type, static_cast<int>(value)));
    return addText(toString(value));
}

LogRecordBuilder& LogRecordBuilder::add(const tDateTime& value) { return addText(toString(value)); }

LogRecordBuilder& LogRecordBuilder::add(const IPAddress& value) { return addText(toString(value)); }

void LogRecordBuilder::write(const std::string& userName) {
    // With three fields and two values added, mNext is 2 and this throws before anything is
    // logged.
    if (mNext != mRecord->fields.size())
        throw Exception("Log class " + mRecord->schemaClass->name + " needs " +
                        std::to_string(mRecord->fields.size()) + " fields, given " +
                        std::to_string(mNext));
    if (mValid) {
        mLogger->Log(mRecord->code, userName, mDetails);
        return;
    }
    mLogger->Log(kRecordDroppedCode, userName,
                 droppedRecordDetails(mRecord->schemaClass->name, mMissing));
}
