#pragma once
// Detail strings: the variable data of one event-log entry as "name:value"
// items joined by single blanks, in the fixed field order of the log code.
// The record builders write them with addToString; the event logger splits
// them again with getFromString.
//
// Values are escaped on the way in ("\" as "\\", ":" as "\:") so that no
// value can hold the text " name:" and forge a later field; getFromString
// undoes it. Blanks stay as they are. All functions are stateless and may
// be called from any thread on distinct buffers.
#include <string>
#include <vector>

class IPAddress;
class Password;
class tDate;
class tTime;
class tDateTime;
class tDuration;

// Appends "name:value" (after a blank unless first) when value is not empty.
// An empty mandatory value instead clears allPresent and records its name.
void addToString(std::string& details, const char* name, const std::string& value, bool& first,
                 bool mandatory, bool& allPresent, std::string& missingName);

// The code written in place of a record whose mandatory field is empty.
const int kRecordDroppedCode = 30005;

// The details of that entry: "Class:" className " Field:" missingName. The
// missing field named is the last empty mandatory one, as addToString
// records it, for every record builder.
std::string droppedRecordDetails(const std::string& className, const std::string& missingName);

// Reads field names[index] at cursor inside a writable copy of a detail
// string: answers the value (unescaped and terminated in place) or null when
// that field is not at the cursor. next receives the index of the next field
// to look for; cursor moves to the following item when there is one.
char* getFromString(char*& cursor, std::vector<std::string>* names, int index, int& next);

// The escaped form a value takes inside a detail string, for callers that
// search stored details for a field's value.
std::string escapeDetailValue(const std::string& value);

// Texts of the system's value types as the builders put them into details.
std::string toString(int value);
std::string toString(long long value);
std::string toString(bool value);
std::string toString(const std::string& value);
// A literal would silently pick the bool overload; pass a std::string.
std::string toString(const char* value) = delete;
// Empty when not set, "via proxy" for the proxy placeholder address.
std::string toString(const IPAddress& address);
// Always the obscured form, never the clear text.
std::string toString(const Password& password);
std::string toString(const tDate& date);
std::string toString(const tTime& time);
std::string toString(const tDateTime& dateTime);
std::string toString(const tDuration& duration);
