/*
 * Follows stored secrets through a client session in both directions. Every read in the table must
 * show the mask in place of the secret, and a write that carries the mask must keep the stored
 * value or be refused if there is none. The database's own get() returns the stored values and
 * serves as the reference.
 */
#include "tests/db/SessionTestSupport.h"

#include <functional>

using sesstest::SessionFixture;

namespace {

// Stands for a secret in what a session reads, and on writing means that the stored value is kept.
const char* const kMask = "***DONTCHANGE***";
// The order matters: SetUp() and the tests pick the secrets by index.
const char* const kSecrets[] = {"s3cret-server", "s3cret-account", "s3cret-nouuid",
                                "s3cret-mailbox"};

class DBPasswordsTest : public SessionFixture {
protected:
    // Places one secret each in a named list element, a single object, an element without UUID and
    // a mailbox, because masking and finding the stored twin must work for all these shapes.
    void SetUp() override {
        SessionFixture::SetUp();
        auto s = session();
        s->add("/config/servers", obj({{"name", "alpha"}, {"password", kSecrets[0]}}));
        s->set("/config/account", obj({{"user", "u"}, {"secret", kSecrets[1]}}));
        DataSet accounts(DataSet::LIST);
        accounts.add(obj({{"user", "v"}, {"secret", kSecrets[2]}}), -1, true);
        s->set("/config/accounts", accounts);
        s->add("/config/mailboxes", obj({{"user", "w"}, {"secret", kSecrets[3]}}));
        ASSERT_TRUE(s->commit()) << s->getError();
    }

    // Any secret, in clear or in its stored form, inside text.
    bool revealsSecret(const std::string& text) {
        for (const char* secret : kSecrets)
            if (text.find(secret) != std::string::npos) return true;
        // The stored (obscured) password must not leak either.
        DataSet server = db->get("/config/servers/alpha/password", nullptr, false, false);
        // An empty stored password would be found in any text, so a lost value fails the test
        // instead of passing unnoticed.
        return text.find(server.value("")) != std::string::npos;
    }
};

TEST_F(DBPasswordsTest, NoClientReadRevealsASecret) {
    // Each entry turns the answer of one read route into text, so the same two checks fit XML, CSV
    // and plain values.
    struct Read {
        const char* name;
        std::function<std::string(NASSession&)> read;
    } reads[] = {
        {"get /config", [](NASSession& s) { return DataSet::toXML(s.get("/config")); }},
        {"get element", [](NASSession& s) { return DataSet::toXML(s.get("/config/servers/alpha")); }},
        {"get value", [](NASSession& s) { return DataSet::toXML(s.get("/config/account/secret")); }},
        {"get list without UUIDs",
         [](NASSession& s) { return DataSet::toXML(s.get("/config/accounts")); }},
        {"query", [](NASSession& s) { return DataSet::toXML(s.query("/config/servers", "name=alpha")); }},
        {"querySingle",
         [](NASSession& s) { return DataSet::toXML(s.querySingle("/config/mailboxes", "user=w")); }},
        {"query2",
         [](NASSession& s) {
             DataSet cmd = NASSession::generateCmdDS("query2", DataSet(DataSet::OBJ, "QueryParams"), 0);
             return DataSet::toXML(s.execute("/config/servers", cmd));
         }},
        {"exportToExcel",
         [](NASSession& s) {
             DataSet cmd = NASSession::generateCmdDS("exportToExcel", DataSet(DataSet::OBJ), 0);
             return std::string(s.execute("/config/accounts", cmd).value(""));
         }},
        {"exportToExcel with fields",
         [](NASSession& s) {
             DataSet include(DataSet::LIST);
             // Naming the secret field explicitly must not get round the mask.
             include.add(obj({{"displayName", "Secret"}, {"field", "secret"}}));
             DataSet param(DataSet::OBJ);
             param.setAttribute("include", include);
             return std::string(
                 s.execute("/config/mailboxes", NASSession::generateCmdDS("exportToExcel", param, 0))
                     .value(""));
         }},
        {"get-multi",
         [](NASSession& s) {
             DataSet cmd = NASSession::generateCmdDS("get-multi", list({"account", "servers"}), 0);
             return DataSet::toXML(s.execute("/config", cmd));
         }},
    };
    auto s = session();
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        const std::string text = r.read(*s);
        EXPECT_FALSE(revealsSecret(text)) << text;
        // Without this, a read that returned nothing would pass the check above.
        EXPECT_NE(std::string::npos, text.find(kMask)) << text;
    }
    // The database's own reads are not masked.
    EXPECT_STREQ(kSecrets[1], db->get("/config/account/secret", nullptr, false, false).value());
}

TEST_F(DBPasswordsTest, WritingTheMaskBackKeepsTheStoredValue) {
    // The server password is kept obscured, so the comparison needs its stored form; the clear
    // text in kSecrets would not match.
    const std::string storedPassword =
        db->get("/config/servers/alpha/password", nullptr, false, false).value("");
    auto s = session();
    // Sends back the whole tree as a client would after editing one field, with the masks still in
    // it.
    DataSet config = s->get("/config");
    config.set("label", DataSet("changed"));
    s->set("/config", config);
    ASSERT_TRUE(s->commit()) << s->getError();

    EXPECT_STREQ("changed", db->get("/config/label", nullptr, false, false).value());
    // The same stored form as before: the mask did not replace it, and it was not obscured a
    // second time.
    EXPECT_EQ(storedPassword, db->get("/config/servers/alpha/password", nullptr, false, false).value(""));
    EXPECT_STREQ(kSecrets[1], db->get("/config/account/secret", nullptr, false, false).value());
    EXPECT_STREQ(kSecrets[3],
                 db->get("/config/mailboxes/w/secret", nullptr, false, false).value());

    // A real new value replaces the secret.
    s->set("/config/account/secret", DataSet("fresh"));
    ASSERT_TRUE(s->commit());
    EXPECT_STREQ("fresh", db->get("/config/account/secret", nullptr, false, false).value());
}

TEST_F(DBPasswordsTest, AMaskWithNothingStoredToKeepIsRefused) {
    auto s = session();
    // An element without UUID whose other members changed has no stored
    // twin to take the secret from.
    DataSet accounts = s->get("/config/accounts");
    // The changed user breaks the match by members, and the secret in this copy is still the mask
    // from the read.
    accounts.get(0).set("user", DataSet("someone-else"));
    EXPECT_THROW(s->set("/config/accounts", accounts), DBException);
    // A new element carries the mask but nothing is stored for it.
    EXPECT_THROW(s->add("/config/mailboxes", obj({{"user", "new"}, {"secret", kMask}})),
                 DBException);
    // The refusals come from set() and add(), before any commit. The rollback drops whatever the
    // session still holds, and the stored secret must be unchanged.
    s->rollback();
    EXPECT_STREQ(kSecrets[2],
                 db->get("/config/accounts", nullptr, false, false).get(0).getAttribute("secret").value());
}

}  // namespace
