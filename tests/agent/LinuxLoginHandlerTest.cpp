// The PAM login handler under pam_wrapper (pam_matrix passwords) and
// nss_wrapper (users and groups): each test runs itself again in a child
// with both preloaded.
#include "agent/login/LinuxLoginHandler.h"
#include "agent/login/LoginCallback.h"
#include "db/NASSession.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PamWrapper.h"
#include "tests/support/ServiceDispatcherTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Copies of what the tests compare, since the session is gone once the callback returns.
struct Answer {
    std::string user;  // of the session, empty without one
    std::string message;
    LoginRefusal refusal;
    std::string owner;  // the peer the session is bound to
};

class Recorder : public LoginCallback {
public:
    void loginResponse(NASSession* session, LoginRefusal refusal, const std::string& message) override {
        // The callback owns the session it gets, so it is deleted here on return. A refusal brings
        // none.
        std::unique_ptr<NASSession> owned(session);
        answers.push_back({owned ? owned->getUser() : std::string(), message, refusal,
                           owned ? owned->getPeer().owner.str() : std::string()});
        // Only sessions add an entry, so the positions here don't match those in answers.
        if (owned) permissions.push_back(owned->getPermission());
    }
    std::vector<Answer> answers;
    std::vector<int> permissions;
};

// root, a member by primary group, a supplementary member, an outsider,
// "many" with "zovra" as its 129th group, "crowded" in 130 groups with
// "zovra" its primary one, "blank" whose empty password PAM accepts.
void writeAccounts(const std::string& dir) {
    std::ofstream(dir + "/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                      "admin:x:1001:4242::/:/bin/sh\n"
                                      "member:x:1002:1002::/:/bin/sh\n"
                                      "outsider:x:1003:1003::/:/bin/sh\n"
                                      "many:x:1004:1004::/:/bin/sh\n"
                                      "crowded:x:1005:4242::/:/bin/sh\n"
                                      "blank:x:1006:4242::/:/bin/sh\n";
    std::ofstream group(dir + "/group");
    group << "root:x:0:\nmember:x:1002:\noutsider:x:1003:\nmany:x:1004:\n";
    // Each round adds "many" and "crowded" to one more group. At i = 128 "many" has its primary
    // group and g1 to g127, 128 in all, so the zovra line written just before g128 is its 129th.
    for (int i = 1; i <= 130; ++i) {
        // Primary group, 127 others, then "zovra": the 129th.
        if (i == 128) group << "zovra:x:4242:member,many\n";
        group << "g" << i << ":x:" << 5000 + i << ":many,crowded\n";
    }
}

// One line per account: user, password and the service it is valid for. "nobody" is left out on
// purpose, so that a login with an unknown name can be tried.
const char kPassdb[] =
    "root:rootpw:zovra-agent\n"
    "admin:secret:zovra-agent\n"
    "member:memberpw:zovra-agent\n"
    "outsider:outsiderpw:zovra-agent\n"
    "many:manypw:zovra-agent\n"
    "crowded:crowdedpw:zovra-agent\n"
    "blank::zovra-agent\n";

class LinuxLoginHandlerTest : public agenttest::AgentDBFixture {
protected:
    // False in the parent, which has run the test in the child already.
    bool underWrappers(const char* accountModule = pamwrapper::kMatrix) {
        // In the child the wrappers are loaded and the test body runs for real.
        if (pamwrapper::active()) {
            nsswrapper::loadFiles();  // the logins look users up from threads of their own
            return true;
        }
        if (!pamwrapper::usable()) {
            // Tells the macro to report a skip; otherwise false means that the child has done the
            // work.
            skipped = true;
            return false;
        }
        // The files must be complete before the child starts, because it finds its users, groups
        // and PAM service in them.
        writeAccounts(mTemp.path());
        pamwrapper::writeService(mTemp.path(), LinuxLoginHandler::kServiceName, kPassdb, accountModule);
        pamwrapper::runSelfUnder(mTemp.path());
        return false;
    }

    void start(LinuxLoginHandler& handler, const std::string& user, const std::string& password,
               const std::string& source = "", const PeerIdentity& peer = kPeer) {
        // Returns at once; the answer reaches the recorder while the loop runs.
        handler.asyncLogin({user, password, source, "0.0.0.0", peer}, &recorder);
    }
    // Waits for the nth answer (from 1).
    const Answer& waitFor(size_t n) {
        EXPECT_TRUE(runLoopUntil([&] { return recorder.answers.size() >= n; }, std::chrono::seconds(120)));
        // After a timeout the caller gets this instead of an index past the end, and its own
        // comparisons fail. It is static because a reference to it is returned.
        static const Answer none{"", "no answer", LoginRefusal::Aborted, ""};
        return recorder.answers.size() >= n ? recorder.answers[n - 1] : none;
    }
    // Returns a copy, as a reference into the list would break when the next answer is added. The
    // count is taken after the start, so this works only while no other login is pending and
    // because answers come from the loop, not from within asyncLogin.
    Answer login(LinuxLoginHandler& handler, const std::string& user, const std::string& password,
                 const std::string& source = "", const PeerIdentity& peer = kPeer) {
        start(handler, user, password, source, peer);
        return waitFor(recorder.answers.size() + 1);
    }

    static inline const PeerIdentity kPeer = PeerIdentity::localUser(1000);

    Recorder recorder;
    bool skipped = false;
};

// A macro and not a function, because both the skip and the return have to leave the test body
// itself. Arguments are passed on to choose another account module.
#define RUN_UNDER_WRAPPERS(...)                                                                   \
    if (!underWrappers(__VA_ARGS__)) {                                                            \
        if (skipped) GTEST_SKIP() << "pam_wrapper or nss_wrapper is not usable in this build"; \
        return;                                                                                   \
    }

TEST_F(LinuxLoginHandlerTest, AdministratorsSignInOthersAreRefused) {
    RUN_UNDER_WRAPPERS();
    LinuxLoginHandler handler(db, ServiceDispatcher::instance());
    // "crowded" gets in with 130 further groups because its primary group is the right one, while
    // "many" is refused with that group in 129th place. The empty password has a message of its
    // own but the same refusal code as a wrong one.
    const struct {
        const char* user;
        const char* password;
        const char* message;  // "" for a session
    } cases[] = {
        {"admin", "secret", ""},
        {"member", "memberpw", ""},
        {"root", "rootpw", ""},
        {"crowded", "crowdedpw", ""},
        // A right password without the right reads as a wrong one.
        {"outsider", "outsiderpw", LinuxLoginHandler::kWrongCredentials},
        {"many", "manypw", LinuxLoginHandler::kWrongCredentials},
        {"nobody", "x", LinuxLoginHandler::kWrongCredentials},
        {"blank", "", LinuxLoginHandler::kEmptyPassword},
        {"admin", "wrong", LinuxLoginHandler::kWrongCredentials},
    };
    for (const auto& c : cases) {
        const Answer answer = login(handler, c.user, c.password);
        EXPECT_EQ(answer.message, c.message) << c.user;
        // A first character of zero means an empty message, hence an expected session.
        EXPECT_EQ(answer.user, *c.message ? "" : c.user) << c.user;
        EXPECT_EQ(answer.refusal, *c.message ? LoginRefusal::BadCredentials : LoginRefusal::None) << c.user;
        EXPECT_EQ(answer.owner, *c.message ? "" : "uid 1000") << c.user << ": bound to the peer that signed in";
    }
    for (int permission : recorder.permissions) EXPECT_EQ(permission, PERM_FULL);
}

TEST_F(LinuxLoginHandlerTest, APeerNobodyCanNameIsRefusedBeforeThePasswordCheck) {
    RUN_UNDER_WRAPPERS();
    LinuxLoginHandler handler(db, ServiceDispatcher::instance());
    // Five tries are more than the three failures that hold a user up, so the login after the loop
    // would be refused if these had been counted.
    for (int i = 0; i < 5; ++i) {
        // The password is right and the peer is a default one that names nobody, so only the peer
        // can be the reason.
        const Answer answer = login(handler, "admin", "secret", "", PeerIdentity());
        EXPECT_EQ(answer.refusal, LoginRefusal::UnknownPeer);
        EXPECT_EQ(answer.message, LinuxLoginHandler::kUnknownPeer);
    }
    EXPECT_EQ(login(handler, "admin", "secret").user, "admin") << "nothing was counted against the user";
}

TEST_F(LinuxLoginHandlerTest, TheAccountStageCanRefuseARightPassword) {
    // The password stage is unchanged; only the account module now denies. The answer is the same
    // as for a wrong password, so it doesn't reveal that the password was right.
    RUN_UNDER_WRAPPERS(pamwrapper::kDeny);
    LinuxLoginHandler handler(db, ServiceDispatcher::instance());
    EXPECT_EQ(login(handler, "admin", "secret").message, LinuxLoginHandler::kWrongCredentials);
}

// Counted per user name and peer: the source the client names changes
// nothing, and another local user's failures never lock a user out.
TEST_F(LinuxLoginHandlerTest, TheFourthTryOfAUserFromOnePeerWaitsSixtyOneSeconds) {
    RUN_UNDER_WRAPPERS();
    // Made before the handler, so the handler's waiting times run on it from the start.
    FakeClock clock;
    LinuxLoginHandler handler(db, ServiceDispatcher::instance());
    const PeerIdentity intruder = PeerIdentity::localUser(1003);
    // Every failure names another source. If the source were part of the count, each would be a
    // first failure and the next try would get through.
    for (const char* source : {"a", "b", "c"})
        EXPECT_EQ(login(handler, "admin", "bad", source, intruder).message, LinuxLoginHandler::kWrongCredentials);
    // The password is right this time, so the refusal comes from the count alone.
    const Answer held = login(handler, "admin", "secret", "d", intruder);
    EXPECT_EQ(held.message, LinuxLoginHandler::kTooManyAttempts);
    EXPECT_EQ(held.refusal, LoginRefusal::TooManyAttempts);
    // These three logins change one part of the key each: another local user, another user name,
    // and a remote peer. None of them may be held up.
    EXPECT_EQ(login(handler, "admin", "secret", "a").user, "admin") << "the same name from another peer";
    EXPECT_EQ(login(handler, "member", "memberpw", "a", intruder).message, "") << "another user is not held up";
    EXPECT_EQ(login(handler, "admin", "secret", "a", PeerIdentity::remote("192.0.2.7")).user, "admin");
    // At 60 s the try is still refused. The next step is a full 61 s from that refused try, 121 s
    // in all, so the login succeeds even if a refused try starts the wait again.
    clock.advance(60);
    EXPECT_EQ(login(handler, "admin", "secret", "e", intruder).message, LinuxLoginHandler::kTooManyAttempts);
    clock.advance(61);
    const Answer later = login(handler, "admin", "secret", "a", intruder);
    EXPECT_EQ(later.message, "");
    EXPECT_EQ(later.user, "admin");
}

TEST_F(LinuxLoginHandlerTest, ConcurrentLoginsEachUseTheirOwnPassword) {
    RUN_UNDER_WRAPPERS();
    LinuxLoginHandler handler(db, ServiceDispatcher::instance());
    for (int round = 0; round < 5; ++round) {
        // Answers of earlier rounds stay in the list, so this round's two are found from here on.
        const size_t before = recorder.answers.size();
        start(handler, "admin", "secret");
        // Started without waiting for the first, so both passwords are in use at once. A mix-up
        // would sign the member in or refuse the administrator.
        start(handler, "member", "not-the-password");
        waitFor(before + 2);
        int signedIn = 0;
        // The two answers may come in either order, so they are told apart by user; a refused one
        // has an empty name.
        for (size_t i = before; i < recorder.answers.size(); ++i) {
            const Answer& answer = recorder.answers[i];
            if (answer.user == "admin") ++signedIn;
            else EXPECT_EQ(answer.message, LinuxLoginHandler::kWrongCredentials);
        }
        EXPECT_EQ(signedIn, 1);
        // Keeps the member's failures under the throttle's limit.
        login(handler, "member", "memberpw");
    }
}

TEST_F(LinuxLoginHandlerTest, AnAbortedLoginAnswersNobody) {
    RUN_UNDER_WRAPPERS();
    {
        // The inner block destroys the handler before the answers are checked, so the aborted
        // login has ended by then and can't add one later.
        LinuxLoginHandler handler(db, ServiceDispatcher::instance());
        OngoingCommandIface* request = handler.asyncLogin({"admin", "secret", "", "0.0.0.0", kPeer}, &recorder);
        EXPECT_EQ(request->getTimeout(), 30);
        request->abortCommand();
        // The handler waits for the aborted login's thread as it ends. (pam_wrapper
        // rewrites a service's file at each start, so two logins at once can fail here.)
    }
    EXPECT_TRUE(recorder.answers.empty());
    LinuxLoginHandler handler(db, ServiceDispatcher::instance());
    EXPECT_EQ(login(handler, "member", "memberpw").user, "member");
    // The second login ran the loop, which would have delivered an answer left over from the
    // first.
    ASSERT_EQ(recorder.answers.size(), 1u);
}

TEST_F(LinuxLoginHandlerTest, HandlerGoneBeforeTheAnswerAbortsTheLogin) {
    RUN_UNDER_WRAPPERS();
    {
        LinuxLoginHandler handler(db, ServiceDispatcher::instance());
        // The loop never runs after this, so the answer checked below can only come from the
        // handler's destruction. Unlike a login aborted by its caller, this one is answered. The
        // recorder must therefore outlive the handler, which it does as a member of the fixture.
        start(handler, "admin", "secret");
    }
    ASSERT_EQ(recorder.answers.size(), 1u);
    EXPECT_EQ(recorder.answers[0].message, LinuxLoginHandler::kAborted);
}

// The conversation needs no wrapper.
TEST(WyxPamConverseTest, AnswersPromptsWithThePasswordAndRefusesTheRest) {
    // The spaces at both ends and in the middle show that the password is passed on unaltered.
    const std::string password = " pass word ";
    auto message = [](int style) { return pam_message{style, "?"}; };
    const pam_message info = message(PAM_TEXT_INFO), error = message(PAM_ERROR_MSG),
                      off = message(PAM_PROMPT_ECHO_OFF), on = message(PAM_PROMPT_ECHO_ON), odd = message(99);
    // Prompts and plain messages alternate, so each response must sit at its own message's index.
    // Text and error messages get a null response, while prompts get the password with or without
    // echo.
    const pam_message* all[] = {&info, &off, &error, &on};
    pam_response* responses = nullptr;
    // PAM hands the conversation an untyped, non-const pointer, here to the password string, which
    // is why the const is cast away.
    ASSERT_EQ(wyx_pam_converse(4, all, &responses, const_cast<std::string*>(&password)), PAM_SUCCESS);
    EXPECT_EQ(responses[0].resp, nullptr);
    EXPECT_STREQ(responses[1].resp, password.c_str());
    EXPECT_EQ(responses[2].resp, nullptr);
    EXPECT_STREQ(responses[3].resp, password.c_str());
    // By PAM's convention the caller frees each response and then the array. Freeing a null
    // response does nothing.
    for (int i = 0; i < 4; ++i) free(responses[i].resp);
    free(responses);

    // The unknown style comes after a prompt that could be answered, so the call has to fail as a
    // whole and not return a partial array.
    const pam_message* withOdd[] = {&off, &odd};
    // An invalid, non-null start value shows that the failure itself resets the pointer; a caller
    // can then free it without harm.
    responses = reinterpret_cast<pam_response*>(1);
    EXPECT_EQ(wyx_pam_converse(2, withOdd, &responses, const_cast<std::string*>(&password)), PAM_CONV_ERR);
    EXPECT_EQ(responses, nullptr);

    // All 33 entries point to the same prompt, and the count argument decides how many are used. 0
    // and 33 are refused, 32 is the most that is accepted. The refused calls pass no password, so
    // the count has to be checked before the password is touched.
    std::vector<const pam_message*> many(33, &off);
    EXPECT_EQ(wyx_pam_converse(0, many.data(), &responses, nullptr), PAM_CONV_ERR);
    EXPECT_EQ(wyx_pam_converse(33, many.data(), &responses, nullptr), PAM_CONV_ERR);
    ASSERT_EQ(wyx_pam_converse(32, many.data(), &responses, const_cast<std::string*>(&password)), PAM_SUCCESS);
    for (int i = 0; i < 32; ++i) free(responses[i].resp);
    free(responses);
}

}  // namespace
