/*
 * Checks single values against the primitive schema types. Each validate() reads the text or
 * number, tests it and either returns or throws through refuse(), which builds the exception in
 * one place. The return value tells whether the value was rewritten, which only passwords do, so
 * the other types return false. The error mode, the current value and the message list are ignored
 * here: a refusal is an exception, and what to do about it is left to the caller. Ranges arrive as
 * untyped pointers, and null means no limit.
 */
#include "db/PrimitiveTypes.h"

#include "common/IPAddress.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "common/tBaseTimeDate.h"
#include "common/tDuration.h"
#include "db/DataSet.h"
#include "db/SensitiveScope.h"

#include <sys/socket.h>

#include <cctype>
#include <cstring>

namespace {

typedef TypeInterface::Range Range;

// Only the text attached to the exception is screened here. Callers must pass anything taken from
// the value through SensitiveScope::shown() before it goes into message.
[[noreturn]] void refuse(const std::string& message, const std::string& text, const char* type) {
    throw DBException(message, DBEX_INVALID_VALUE, "", SensitiveScope::kept(text), type);
}

// "Value <text> <what>", the common form of a refusal.
[[noreturn]] void refuseValue(const std::string& text, const char* what, const char* type) {
    // The text goes in twice: screened for the message, and raw to refuse(), which screens it for
    // the exception.
    refuse("Value " + SensitiveScope::shown(text) + " " + what, text, type);
}

// Both bounds are inclusive and count bytes. With a range of 3 to 5, "ab" is refused and "abcde"
// passes; a letter that takes two bytes in UTF-8 counts as 2.
void checkLength(const std::string& text, const Range* range, const char* type) {
    if (!range) return;
    long long length = static_cast<long long>(text.size());
    const std::string shown = "Value '" + SensitiveScope::shown(text) + "' should be ";
    if (length < range->first)
        refuse(shown + "at least " + StringUtils::i642s(range->first) + " characters long", text,
               type);
    if (length > range->second)
        refuse(shown + "no more than " + StringUtils::i642s(range->second) + " characters long",
               text, type);
}

bool isAddress(const std::string& text, int family) {
    return IPAddress(text.c_str(), family).isValid();
}

// Letters, digits, ".", "@", "_" anywhere, "-" not first, "$" not last;
// groups may also hold blanks.
bool isValidAccountName(const std::string& text, bool blanks) {
    for (size_t i = 0; i < text.size(); ++i) {
        // isalnum() is undefined for negative char values, hence the cast. Bytes from 128 up match
        // none of the tests, so non-ASCII letters are refused.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 128 && isalnum(c)) continue;
        if (c == '.' || c == '@' || c == '_') continue;
        if (c == '-' && i > 0) continue;
        // In "pc$" the sign is at index 2 and 2 + 1 is not below the size 3, so the name is
        // refused; "p$c" passes.
        if (c == '$' && i + 1 < text.size()) continue;
        if (c == ' ' && blanks) continue;
        return false;
    }
    return true;
}

}  // namespace

bool TypeInt::validate(DataSet& value, void* range, ErrorHandling, DataSet&,
                       std::vector<std::string>*) {
    // Converted before the range is looked at, so a field without a range goes through the
    // conversion as well.
    long long n = value.int64Value();
    const Range* r = static_cast<const Range*>(range);
    if (!r) return false;
    const std::string shown = SensitiveScope::shown(StringUtils::i642s(n));
    // Both bounds are allowed values: with 1 to 10, 0 and 11 are refused while 1 and 10 pass. The
    // message shows the parsed number, and the exception gets the text as it was entered.
    if (n < r->first)
        refuse("Value " + shown + " is less than the defined minimum " +
                   StringUtils::i642s(r->first),
               value.value(), "int");
    if (n > r->second)
        refuse("Value " + shown + " is greater than the defined maximum " +
                   StringUtils::i642s(r->second),
               value.value(), "int");
    return false;
}

bool TypeString::validate(DataSet& value, void* range, ErrorHandling, DataSet&,
                          std::vector<std::string>*) {
    checkLength(value.value(), static_cast<const Range*>(range), "str");
    return false;
}

bool TypeBool::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                        std::vector<std::string>*) {
    // Called for the check the conversion makes; the result is dropped and the text stays as
    // written.
    value.boolValue();
    return false;
}

bool TypeIPv4::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                        std::vector<std::string>*) {
    std::string text = value.value();
    if (!isAddress(text, AF_INET)) refuseValue(text, "is not a valid IPv4", "ipv4");
    return false;
}

bool TypeIPv6::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                        std::vector<std::string>*) {
    std::string text = value.value();
    if (!isAddress(text, AF_INET6)) refuseValue(text, "is not a valid IPv6", "ipv6");
    return false;
}

bool TypeNetAddr::validate(DataSet& value, void* range, ErrorHandling, DataSet&,
                           std::vector<std::string>*) {
    std::string text = value.value();
    // One of the three forms is enough, so the value is refused only when all three tests fail.
    if (!isAddress(text, AF_INET) && !isAddress(text, AF_INET6) && !StringUtils::isValidHost(text))
        refuseValue(text, "is not a valid Network Address or hostname", "netAddr");
    // The range limits the length of addresses as well as host names. It comes last, so a
    // malformed value is reported as malformed even when its length is wrong too.
    checkLength(text, static_cast<const Range*>(range), "netAddr");
    return false;
}

bool TypeDate::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                        std::vector<std::string>*) {
    std::string text = value.value();
    // The parsed date serves only for this test. The value keeps its original text and is not
    // normalised, and the time, date-time and duration types work the same way.
    if (!tDate(text).isValid()) refuseValue(text, "is not a valid date", "date");
    return false;
}

bool TypeTime::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                        std::vector<std::string>*) {
    std::string text = value.value();
    if (!tTime(text).isValid()) refuseValue(text, "is not a valid time", "time");
    return false;
}

bool TypeDateTime::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                            std::vector<std::string>*) {
    std::string text = value.value();
    if (!tDateTime(text).isValid()) refuseValue(text, "is not a valid Date time", "dateTime");
    return false;
}

bool TypeDuration::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                            std::vector<std::string>*) {
    std::string text = value.value();
    if (!tDuration(text).isValid()) refuseValue(text, "is not a valid duration", "duration");
    return false;
}

// The value is a secret whatever the field says: it never goes into a text
// or an exception.
bool TypePassword::validate(DataSet& value, void* range, ErrorHandling, DataSet&,
                            std::vector<std::string>*) {
    // The value may arrive in clear or already obscured. The limits below apply to the clear text
    // in both cases, so the length of the obscured form does not matter.
    std::string stored = value.value();
    Password password(stored);
    const std::string& clear = password.getClear();
    if (mPolicy) {
        // Counted in bytes: 63 pass, 64 do not. The refusals here hand over an empty text, which
        // keeps the password out of the exception.
        if (clear.empty() || clear.size() > 63)
            refuse("Invalid password (password is too short or too long)", "", "password");
        if (clear.find('\n') != std::string::npos)
            refuse("Invalid password (password contains illegal characters)", "", "password");
    }
    // Applies on top of the policy. A range of 8 to 100 raises the minimum to 8, but with the
    // policy on the maximum is still 63.
    if (const Range* r = static_cast<const Range*>(range)) {
        long long length = static_cast<long long>(clear.size());
        if (length < r->first)
            refuse("Value should be at least " + StringUtils::i642s(r->first) + " characters long",
                   "", "password");
        if (length > r->second)
            refuse("Value should be no more than " + StringUtils::i642s(r->second) +
                       " characters long",
                   "", "password");
    }
    // Leaving an obscured value alone makes a second validation report no change. Otherwise a
    // configuration checked at each start would count as changed every time.
    if (Password::isObscured(stored)) return false;
    value.setValue(password.getObscured());
    // Tells the caller that the value was rewritten and has to be stored; PersistentDBEngine sets
    // its changed mark on such a result.
    return true;
}

bool TypeUsername::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                            std::vector<std::string>*) {
    std::string text = value.value();
    // Both names satisfy the character rules, so they need a test of their own.
    if (text == "Agents" || text == "Syncs")
        refuse(SensitiveScope::shown(text) + " is not a valid username ", text, "username");
    if (!isValidAccountName(text, false))
        refuse(SensitiveScope::shown(text) + " is not a valid name ", text, "username");
    return false;
}

bool TypeGroupname::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                             std::vector<std::string>*) {
    std::string text = value.value();
    // Blanks are allowed here, so "Power Users" is a group name although it is refused as a
    // username.
    if (!isValidAccountName(text, true))
        refuse(SensitiveScope::shown(text) + " is not a valid groupname ", text, "groupname");
    return false;
}

bool TypeEmail::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                         std::vector<std::string>*) {
    std::string text = value.value();
    if (!StringUtils::isValidEmail(text)) refuseValue(text, "is not a valid Email Address", "email");
    return false;
}

bool TypeRef::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                       std::vector<std::string>*) {
    // Only the form is checked; whether the object referred to exists is not looked up here.
    std::string text = value.value();
    // Tested before text[0] is read, which also gives an empty value its own message.
    if (text.empty()) refuse("Empty Ref value", text, "ref");
    if (text[0] != '#') refuse("Invalid Ref value: should start with # character", text, "ref");
    if (text.find('/') != std::string::npos)
        refuse("a Ref should contain # character instead of /", text, "ref");
    std::vector<std::string> parts;
    StringUtils::tokenize(text, parts, "#");
    // Catches a text that starts with the right character but yields no part to refer to.
    if (parts.empty()) refuse("Empty reference value", text, "ref");
    // The parts are tested one by one, and a single unprintable one refuses the whole reference.
    for (const std::string& part : parts)
        if (!StringUtils::isPrintable(part))
            refuse("Invalid ref: " + SensitiveScope::shown(text), text, "ref");
    return false;
}

bool TypeObjName::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                           std::vector<std::string>*) {
    std::string text = value.value();
    if (!StringUtils::isValidObjName(text)) refuseValue(text, "is not a valid object name", "objName");
    return false;
}

bool TypeURL::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                       std::vector<std::string>*) {
    std::string text = value.value();
    if (!StringUtils::isValidURL(text)) refuseValue(text, "is not a valid URL", "url");
    return false;
}
