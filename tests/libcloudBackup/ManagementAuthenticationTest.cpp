// The credentials each authentication method puts into a management request.
#include "libcloudBackup/portal/ManagementAuthenticationActivationCode.h"
#include "libcloudBackup/portal/ManagementAuthenticationNoAuth.h"
#include "libcloudBackup/portal/ManagementAuthenticationPassword.h"
#include "libcloudBackup/portal/ManagementAuthenticationSharedSecret.h"
#include "libcloudBackup/portal/ManagementAuthenticationUserCred.h"

#include "common/Exception.h"
#include "db/DataSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Keeps the answers in order instead of only the last, so a second or an early answer shows up in
// a comparison.
struct Done : IManagementAuthenticationCallBack {
    void doneCalcAuth(bool ok, std::string error) override {
        calls.push_back({ok, error});
    }
    std::vector<std::pair<bool, std::string>> calls;
};

// The request body's members as name=value lines.
std::string members(const DataSet& body) {
    std::string out;
    for (DataSet::Iterator it = body.begin(); !it.atEnd(); ++it) out += std::string(it.getId()) + "=" + (*it).value("") + ";";
    return out;
}

// Counts aborts in an int of the caller, because the ticket belongs to the credentials under test
// and is gone when the test looks. That int must outlive the ticket.
class FakeTicket : public OngoingCommandIface {
public:
    explicit FakeTicket(int* aborts) : mAborts(aborts) {}
    void abortCommand() override { ++*mAborts; }
    int getTimeout() override { return 60; }

private:
    int* mAborts;
};

// Finds a principal at once but leaves the ticket request open: the test plays the answer itself
// through the saved callback, or gives none, to see what happens to a request still waiting.
class FakeKerberos : public GSSAPIHelper {
public:
    bool resolveServicePrincipal(const std::string& server, const std::string& service, const std::string& realm,
                                 std::string& principal, std::string& error) override {
        if (server == "unknown.test") {
            error = "no principal for unknown.test";
            return false;
        }
        principal = service + "/" + server + "@" + realm;
        return true;
    }
    std::unique_ptr<OngoingCommandIface> requestTicket(NASSession*, const std::string& principal,
                                                       Callback* callback) override {
        asked = principal;
        pending = callback;
        return std::make_unique<FakeTicket>(&aborts);
    }
    std::string asked;
    // Borrowed, not owned; the test calls it only while the credentials that asked are still in
    // scope.
    Callback* pending = nullptr;
    int aborts = 0;
};

}  // namespace

TEST(ManagementAuthenticationTest, EachMethodAddsItsOneField) {
    const struct {
        std::function<std::unique_ptr<IManagementAuthentication>()> make;
        std::string added;
    } cases[] = {
        {[] { return std::make_unique<ManagementAuthenticationNoAuth>(); }, ""},
        {[] { return std::make_unique<ManagementAuthenticationPassword>("pa ss"); }, "password=pa ss;"},
        {[] { return std::make_unique<ManagementAuthenticationActivationCode>("AC-1"); }, "ssoActivationCode=AC-1;"},
        {[] { return std::make_unique<ManagementAuthenticationSharedSecret>("s3cret"); }, "sharedSecret=s3cret;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added);
        std::unique_ptr<IManagementAuthentication> auth = c.make();
        Done done;
        auth->calcAuth(&done);
        // The base answers at once, before calcAuth returns.
        EXPECT_EQ((std::vector<std::pair<bool, std::string>>{{true, ""}}), done.calls);
        DataSet body(DataSet::OBJ);
        // A field set beforehand shows that the method adds to the body and leaves what is there.
        body.setAttribute("deviceMac", DataSet("00:11"));
        auth->setAuthOnReq(body);
        EXPECT_EQ("deviceMac=00:11;" + c.added, members(body));
    }
}

TEST(ManagementAuthenticationTest, UserCredentialsCarryTheKerberosToken) {
    FakeKerberos kerberos;
    Done done;
    {
        ManagementAuthenticationUserCred auth(&kerberos, "EXAMPLE.TEST", "portal.test", nullptr);
        auth.calcAuth(&done);
        EXPECT_EQ("kolp/portal.test@EXAMPLE.TEST", kerberos.asked);
        // Unlike the other methods, this one has no answer yet when calcAuth returns; the token
        // has to arrive first.
        EXPECT_TRUE(done.calls.empty());
        // The token is kept from here on until setAuthOnReq writes it as authBLOB.
        kerberos.pending->gssAPIResponse("TOKEN64", "");
        EXPECT_EQ((std::vector<std::pair<bool, std::string>>{{true, ""}}), done.calls);
        DataSet body(DataSet::OBJ);
        auth.setAuthOnReq(body);
        EXPECT_EQ("authBLOB=TOKEN64;", members(body));
    }
    EXPECT_EQ(0, kerberos.aborts) << "an answered request is not cancelled";

    {
        ManagementAuthenticationUserCred pending(&kerberos, "EXAMPLE.TEST", "portal.test", nullptr);
        // Left without an answer: the end of the scope destroys the object, and its open ticket
        // request must be aborted, which raises the count from 0 to 1.
        pending.calcAuth(&done);
    }
    EXPECT_EQ(1, kerberos.aborts);

    ManagementAuthenticationUserCred unknown(&kerberos, "EXAMPLE.TEST", "unknown.test", nullptr);
    try {
        // The lookup of the principal fails inside calcAuth, so the error comes out as an
        // exception with the helper's own text.
        unknown.calcAuth(&done);
        ADD_FAILURE() << "no principal was accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ("no principal for unknown.test", e.what());
    }
}
