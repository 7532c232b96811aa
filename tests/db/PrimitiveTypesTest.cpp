// The primitive value types: one case table of type, range and text.
#include "common/Password.h"
#include "db/DataSet.h"
#include "db/SensitiveScope.h"
#include "db/TypeInterface.h"
#include "db/TypesMap.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// These two limits mark an open end. A row with both has no range at all, while {"str", 2, kNoMax}
// has a minimum only.
const long long kNoMin = LLONG_MIN;
const long long kNoMax = LLONG_MAX;

// One row of the table: a type name, the range to pass, the input text and the expected refusal.
// For int the range bounds the number; for str, netAddr and password it bounds the length in
// characters.
struct Case {
    const char* type;
    long long min, max;  // both at the limits: no range
    std::string text;
    const char* message;  // null: accepted
};

// The message of a refusal, or null when accepted.
std::string check(const Case& c, DataSet& value, bool& changed, std::string& val) {
    // An unknown type name is reported by the expectation below, but that does not stop the
    // function, so each row has to use a registered name.
    TypeInterface* impl = TypesMap::instance()->find(c.type);
    EXPECT_NE(impl, nullptr) << c.type;
    TypeInterface::Range range(c.min, c.max);
    // One real limit is enough to pass the range. With none, validate gets a null pointer, which
    // is how a row asks for the type's own rules alone.
    bool hasRange = c.min != kNoMin || c.max != kNoMax;
    DataSet none;
    try {
        // The result tells whether validate rewrote the value. When it throws, the assignment
        // never happens and the caller's flag keeps its initial false.
        changed = impl->validate(value, hasRange ? &range : nullptr, TypeInterface::STRICT, none,
                                 nullptr);
        // Acceptance comes back as an empty string, not as null, because a std::string cannot hold
        // null. The table's null message is turned into the same empty string before comparing.
        return "";
    } catch (const DBException& e) {
        // The value carried by the exception is handed out beside the message, so that the caller
        // can check that passwords are missing from it. An accepted row leaves val empty.
        val = e.getVal();
        return e.what();
    }
}

}  // namespace

TEST(PrimitiveTypesTest, CaseTable) {
    const Case cases[] = {
        {"int", kNoMin, kNoMax, "0x10", nullptr},
        {"int", kNoMin, kNoMax, " 7 ", nullptr},
        {"int", kNoMin, kNoMax, "12abc", "Invalid input - a number was expected"},
        {"int", kNoMin, kNoMax, "", "Invalid input - a number was expected"},
        {"int", kNoMin, kNoMax, "99999999999999999999", "Invalid input - a number was expected"},
        {"int", 1, 10, "0", "Value 0 is less than the defined minimum 1"},
        {"int", 1, 10, "11", "Value 11 is greater than the defined maximum 10"},
        {"int", 1, 10, "1", nullptr},
        {"int", 1, 10, "10", nullptr},
        {"str", 0, 3, "abcd", "Value 'abcd' should be no more than 3 characters long"},
        {"str", 2, kNoMax, "a", "Value 'a' should be at least 2 characters long"},
        {"str", 0, 3, "abc", nullptr},
        {"bool", kNoMin, kNoMax, "TRUE", nullptr},
        {"bool", kNoMin, kNoMax, "yes", "Type mismatch - actual [string] expected [bool]"},
        {"ipv4", kNoMin, kNoMax, "10.0.0.1", nullptr},
        {"ipv4", kNoMin, kNoMax, "::1", "Value ::1 is not a valid IPv4"},
        {"ipv6", kNoMin, kNoMax, "fe80::1", nullptr},
        {"ipv6", kNoMin, kNoMax, "10.0.0.1", "Value 10.0.0.1 is not a valid IPv6"},
        {"netAddr", kNoMin, kNoMax, "256.1.1.1", nullptr},
        {"netAddr", kNoMin, kNoMax, "::1", nullptr},
        {"netAddr", kNoMin, kNoMax, "a..b", "Value a..b is not a valid Network Address or hostname"},
        {"netAddr", 0, 5, "host.example", "Value 'host.example' should be no more than 5 characters long"},
        {"date", kNoMin, kNoMax, "2021-02-03", nullptr},
        {"date", kNoMin, kNoMax, "2021-2-3", "Value 2021-2-3 is not a valid date"},
        {"date", kNoMin, kNoMax, "2021-02-30", "Value 2021-02-30 is not a valid date"},
        {"time", kNoMin, kNoMax, "23:59:59", nullptr},
        {"time", kNoMin, kNoMax, "24:00:00", "Value 24:00:00 is not a valid time"},
        {"dateTime", kNoMin, kNoMax, "@GMT-2021.06.01-12.30.00", nullptr},
        {"dateTime", kNoMin, kNoMax, "2021-13-01T00:00:00", "Value 2021-13-01T00:00:00 is not a valid Date time"},
        {"duration", kNoMin, kNoMax, "P0Y0M1DT0H0M0S", nullptr},
        {"duration", kNoMin, kNoMax, "P1D", "Value P1D is not a valid duration"},
        {"password", kNoMin, kNoMax, std::string(64, 'x'), "Invalid password (password is too short or too long)"},
        {"password", kNoMin, kNoMax, "", "Invalid password (password is too short or too long)"},
        {"password", kNoMin, kNoMax, "a\nb", "Invalid password (password contains illegal characters)"},
        {"password", 8, kNoMax, "short", "Value should be at least 8 characters long"},
        {"password", kNoMin, 4, "toolong", "Value should be no more than 4 characters long"},
        {"machine_password", kNoMin, kNoMax, std::string(64, 'x'), nullptr},
        {"username", kNoMin, kNoMax, "Agents", "Agents is not a valid username "},
        {"username", kNoMin, kNoMax, "-joe", "-joe is not a valid name "},
        {"username", kNoMin, kNoMax, "joe-", nullptr},
        {"username", kNoMin, kNoMax, "joe$", "joe$ is not a valid name "},
        {"username", kNoMin, kNoMax, "$joe", nullptr},
        {"username", kNoMin, kNoMax, "joe smith", "joe smith is not a valid name "},
        {"username", kNoMin, kNoMax, "", nullptr},
        {"groupname", kNoMin, kNoMax, "joe smith", nullptr},
        {"groupname", kNoMin, kNoMax, "a/b", "a/b is not a valid groupname "},
        {"email", kNoMin, kNoMax, "joe@example.com", nullptr},
        {"email", kNoMin, kNoMax, "joe@", "Value joe@ is not a valid Email Address"},
        {"ref", kNoMin, kNoMax, "#config#agent", nullptr},
        {"ref", kNoMin, kNoMax, "", "Empty Ref value"},
        {"ref", kNoMin, kNoMax, "config", "Invalid Ref value: should start with # character"},
        {"ref", kNoMin, kNoMax, "#config/agent", "a Ref should contain # character instead of /"},
        {"ref", kNoMin, kNoMax, "###", "Empty reference value"},
        {"ref", kNoMin, kNoMax, "#caf\xc3\xa9", "Invalid ref: #caf\xc3\xa9"},
        {"objName", kNoMin, kNoMax, "a=b", "Value a=b is not a valid object name"},
        {"objName", kNoMin, kNoMax, "", nullptr},
        {"url", kNoMin, kNoMax, "HTTPS://host.example:8443/path", nullptr},
        {"url", kNoMin, kNoMax, "ftp://host.example", "Value ftp://host.example is not a valid URL"},
        {"url", kNoMin, kNoMax, "http:///x", "Value http:///x is not a valid URL"},
    };
    for (const Case& c : cases) {
        // validate may rewrite the value in place, so each row works on its own DataSet and c.text
        // stays as the reference for the comparison below.
        DataSet value(c.text.c_str());
        bool changed = false;
        std::string val;
        std::string message = check(c, value, changed, val);
        EXPECT_EQ(message, c.message ? c.message : "") << c.type << " '" << c.text << "'";
        // Accepted rows stop here since their stored text may rightly differ from the input. A
        // machine_password, for one, is obscured on the way.
        if (!c.message) continue;
        // Refusals change nothing; a password never travels in the exception.
        EXPECT_STREQ(value.value(), c.text.c_str());
        const std::string type = c.type;
        // For the other types the exception may carry the value, so only these two are held to an
        // empty one.
        if (type == "password" || type == "machine_password") {
            EXPECT_EQ(val, "") << c.text;
        }
    }
}

// Validation has a side effect for this type: it replaces the clear text by an obscured form. The
// test validates the same DataSet twice to show that the second pass recognises that form and does
// not obscure it again.
TEST(PrimitiveTypesTest, PasswordsAreStoredObscured) {
    TypeInterface* machine = TypesMap::instance()->find("machine_password");
    DataSet none;
    DataSet value(std::string(64, 'x').c_str());
    EXPECT_TRUE(machine->validate(value, nullptr, TypeInterface::STRICT, none, nullptr));
    // The text is copied into a string of its own because value goes through validate once more
    // before the last comparison.
    std::string stored = value.value();
    EXPECT_TRUE(Password::isObscured(stored));
    // Being marked as obscured would not prove that the password survived, so it is also turned
    // back and compared with the 64 characters that went in.
    EXPECT_EQ(Password(stored).getClear(), std::string(64, 'x'));
    // Already obscured: accepted unchanged.
    EXPECT_FALSE(machine->validate(value, nullptr, TypeInterface::STRICT, none, nullptr));
    // Obscuring twice would change the text here, and one decoding step would then no longer give
    // the clear password.
    EXPECT_EQ(stored, value.value());
}

TEST(PrimitiveTypesTest, SensitiveScopeKeepsValuesOutOfRefusals) {
    TypeInterface* str = TypesMap::instance()->find("str");
    // "secret" has 6 characters against a maximum of 3, so the refusal is certain and its message
    // would normally quote the value, as the table's 'abcd' row shows.
    TypeInterface::Range range(0, 3);
    DataSet none;
    DataSet secret("secret");
    // The scope has to exist before validate runs, as the message is built during the refusal. It
    // lasts until the end of the test.
    SensitiveScope scope(true);
    try {
        str->validate(secret, &range, TypeInterface::STRICT, none, nullptr);
        // Without this a validate that accepted the value would skip every check in the handler
        // and the test would pass.
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Value '***' should be no more than 3 characters long");
        EXPECT_EQ(e.getVal(), "");
        // Only the value is withheld. The kind of error and the type name still reach the caller.
        EXPECT_EQ(e.getExType(), DBEX_INVALID_VALUE);
        EXPECT_EQ(e.getType(), "str");
    }
}
