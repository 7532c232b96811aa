/*
 * Runs login form bodies through buildLoginCreds and checks both the returned validity and the
 * fields it fills in.
 */
#include "agent/login/LoginCreds.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginCredsTest, ReadsTheFormBody) {
    // Splitting at "&" precedes decoding, so "a%26b" stays one value, yet "username%3Du" still
    // counts as username=u. The first username wins but the last source does, and only the
    // username is trimmed. Validity needs both keys present, even if empty.
    const struct {
        const char* body;
        bool valid;
        const char* user;
        const char* password;
        const char* source;
    } cases[] = {
        {"username=admin&password=secret", true, "admin", "secret", ""},
        {"username=a%26b&password=x", true, "a&b", "x", ""},
        {"username=a+b&password=p%2Bq", true, "a b", "p+q", ""},
        {"username=%20admin%20&password=%20pad%20", true, "admin", " pad ", ""},
        {"username=u&password=p&source=one&source=two", true, "u", "p", "two"},
        {"username=first&username=second&password=p", true, "first", "p", ""},
        {"username=&password=", true, "", "", ""},
        {"password=p&username=u", true, "u", "p", ""},
        {"username=u", false, "u", "", ""},
        {"password=p", false, "", "p", ""},
        {"", false, "", "", ""},
        {"user=u&pass=p", false, "", "", ""},
        {"username%3Du&password=p", true, "u", "p", ""},
    };
    for (const auto& c : cases) {
        AAPISSessionManager::credentials creds;
        // A leftover value proves that source is cleared when the body has none.
        creds.source = "stale";
        EXPECT_EQ(buildLoginCreds(c.body, creds), c.valid) << c.body;
        EXPECT_EQ(creds.username, c.user) << c.body;
        EXPECT_EQ(creds.password, c.password) << c.body;
        EXPECT_EQ(creds.source, c.source) << c.body;
        EXPECT_EQ(creds.clientAddress, "0.0.0.0") << c.body;
    }
}

}  // namespace
