// The test swaps OpenSSL's generator, an interface OpenSSL 3 keeps for this.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "libaapi/NASSessionManager.h"
#include "common/Exception.h"
#include "tests/libaapi/LocalApiTestSupport.h"

#include <openssl/rand.h>

#include <cstring>
#include <set>

using namespace aapitest;
using namespace localapitest;

namespace {

class NASSessionManagerTest : public LocalApiFixture {
protected:
    // The clock goes in before the manager so its checks count on it.
    ClockScope clock;
    // Built together with the fixture object, so it exists before SetUp starts the database.
    std::unique_ptr<NASSessionManager> manager{new NASSessionManager};

    // Walks the table, which refreshes nothing.
    bool present(NASSession* wanted) {
        void* cursor = nullptr;
        bool found = false;
        // Runs to the end even after a match, because finishing the walk is what frees the cursor.
        // Pointers are only compared, so a session that is already destroyed can be asked about.
        for (NASSession* s = manager->getFirstSession(&cursor); s; s = manager->getNextSession(&cursor))
            found = found || s == wanted;
        return found;
    }

    // Hands back the id that the manager fills in; an exception from addSession passes through to
    // the caller.
    AAPISessionID add(NASSession* session, bool expirable) {
        AAPISessionID id;
        manager->addSession(session, expirable, id);
        return id;
    }
};

TEST_F(NASSessionManagerTest, AddGivesAFreshIdThatTheSessionCarries) {
    NASSession* a = newSession("alice");
    NASSession* b = newSession("bob");
    AAPISessionID ida = add(a, true);
    AAPISessionID idb = add(b, false);
    EXPECT_FALSE(ida.isNull());
    EXPECT_NE(ida, idb);
    // The session itself carries the id, in the same text form that toStr gives.
    EXPECT_EQ(ida.toStr(), a->getId(false));
    EXPECT_EQ(a, manager->getSession(ida));
    EXPECT_EQ(b, manager->getSession(idb));
    EXPECT_EQ(nullptr, manager->getSession(AAPISessionID::generate()));
}

// Stands in for the system's generator while it lives.
class ScriptedGenerator {
public:
    // Remembers the current generator before replacing it. The outcome is held in a static because
    // OpenSSL's callbacks are plain functions without an object.
    explicit ScriptedGenerator(bool works) : mSaved(RAND_get_rand_method()) {
        sWorks = works;
        RAND_set_rand_method(&sMethod);
    }
    ~ScriptedGenerator() { RAND_set_rand_method(mSaved); }
    // A copy would put the saved generator back when it is destroyed, while the original still
    // expects its own to be in place.
    ScriptedGenerator(const ScriptedGenerator&) = delete;
    ScriptedGenerator& operator=(const ScriptedGenerator&) = delete;

private:
    // Returning 0 tells OpenSSL that no random bytes could be had. Otherwise each byte is 0xab,
    // which makes the resulting id predictable.
    static int bytes(unsigned char* out, int count) {
        if (!sWorks) return 0;
        memset(out, 0xab, static_cast<size_t>(count));
        return 1;
    }
    static int status() { return sWorks; }

    static inline bool sWorks = true;
    // The bytes function fills both the slot for random and the one for pseudo-random bytes, so
    // either call gets the scripted result. Seeding, cleanup and adding entropy are left out.
    static inline RAND_METHOD sMethod = {nullptr, bytes, nullptr, nullptr, bytes, status};
    const RAND_METHOD* mSaved;
};

TEST_F(NASSessionManagerTest, IdsComeFromTheCryptographicGeneratorOrNotAtAll) {
    {
        // Of sixteen bytes 0xab, the seventh becomes 4b when the version is set. The ninth stays
        // ab, since its top two bits are already 10.
        ScriptedGenerator generator(true);
        NASSession* session = newSession("alice");
        // Random UUID form: version 4, variant 10.
        EXPECT_EQ("abababab-abab-4bab-abab-abababababab", add(session, true).toStr());
    }
    {
        ScriptedGenerator generator(false);
        EXPECT_THROW(add(newSession("bob"), true), Exception);
    }
    // Only alice is counted: bob's failed add must leave no entry behind.
    EXPECT_EQ(1, [&] {
        void* cursor = nullptr;
        int count = 0;
        for (NASSession* s = manager->getFirstSession(&cursor); s; s = manager->getNextSession(&cursor)) ++count;
        return count;
    }()) << "the refused session is not in the table";
    // The real generator is back here. Had the failed add kept the table's lock, this add could
    // not complete.
    NASSession* carol = newSession("carol");
    EXPECT_EQ(carol, manager->getSession(add(carol, true))) << "the table is not left locked";
}

TEST_F(NASSessionManagerTest, UsedEveryFewMinutesItStaysIdleFor2500SecondsItGoes) {
    NASSession* used = newSession("used");
    NASSession* idle = newSession("idle");
    NASSession* pinned = newSession("pinned");
    AAPISessionID usedId = add(used, true);
    add(idle, true);
    add(pinned, false);
    int elapsed = 0;
    int goneAt = -1;
    // The upper bound ends the loop if the idle session never expires; goneAt then stays -1 and
    // the checks below fail.
    while (elapsed < 6000 && goneAt < 0) {
        clock.tick(1);
        ++elapsed;
        if (elapsed % 240 == 0) manager->getSession(usedId);
        // Looks by walking the table, since getSession would count as a use and keep the idle
        // session alive.
        if (!present(idle)) goneAt = elapsed;
    }
    EXPECT_GE(goneAt, 2500);
    // Expiry is noticed at a check and not at the exact second, hence the ten seconds of leeway.
    EXPECT_LE(goneAt, 2510);
    // The last use was at second 2400, and the loop ended by 2510 at the latest. After 3000 more
    // seconds the used session is well past its limit too.
    clock.tick(3000);
    EXPECT_TRUE(present(pinned)) << "not expirable";
    EXPECT_FALSE(present(used)) << "unused for 3000 s";
}

TEST_F(NASSessionManagerTest, ExpiryFlagEndsANonExpirableSessionAtTheNextCheck) {
    NASSession* session = newSession();
    AAPISessionID id = add(session, false);
    clock.tick(10);
    // A check has passed and the session is still there, so its removal below is due to the flag
    // and not to its age.
    ASSERT_EQ(session, manager->getSession(id));
    session->setSuperseded(true);
    clock.tick(10);
    EXPECT_EQ(nullptr, manager->getSession(id));
}

TEST_F(NASSessionManagerTest, TwoSessionsExpireInOneCheck) {
    AAPISessionID a = add(newSession("a"), true);
    AAPISessionID b = add(newSession("b"), true);
    AAPISessionID keep = add(newSession("c"), true);
    clock.tick(2000);
    // Only this session is used at second 2000. After 600 more it has been idle for 600 seconds,
    // and the other two for 2600, past the 2500 limit.
    manager->getSession(keep);
    // Stepping the clock alone, then one check: both due ones go in it.
    clock.clock.advance(600);
    manager->IdleHandler();
    EXPECT_EQ(nullptr, manager->getSession(a));
    EXPECT_EQ(nullptr, manager->getSession(b));
    EXPECT_NE(nullptr, manager->getSession(keep));
}

TEST_F(NASSessionManagerTest, CursorsWalkInIdOrderAndFreeThemselves) {
    // A junk value shows that the first call sets the cursor itself, to null when the table is
    // empty, and does not read what was there.
    void* cursor = reinterpret_cast<void*>(1);
    EXPECT_EQ(nullptr, manager->getFirstSession(&cursor));
    EXPECT_EQ(nullptr, cursor);

    // The map sorts by id, which gives the expected order; the ids are random, so it need not be
    // the order of adding.
    std::map<AAPISessionID, NASSession*> byId;
    for (const char* user : {"a", "b", "c"}) {
        NASSession* s = newSession(user);
        byId[add(s, true)] = s;
    }
    std::vector<NASSession*> walked;
    for (NASSession* s = manager->getFirstSession(&cursor); s; s = manager->getNextSession(&cursor))
        walked.push_back(s);
    EXPECT_EQ(nullptr, cursor);
    std::vector<NASSession*> expected;
    for (auto& item : byId) expected.push_back(item.second);
    EXPECT_EQ(expected, walked);

    // Abandoned early: freed by the caller (the sanitizer build checks it).
    ASSERT_NE(nullptr, manager->getFirstSession(&cursor));
    // A walk that stops before the end leaves its cursor to the caller. Null is accepted, so a
    // finished walk's cursor may be passed as well.
    manager->deleteSessionCursor(cursor);
    manager->deleteSessionCursor(nullptr);
}

TEST_F(NASSessionManagerTest, LogoutRemovesOnceThenSaysAlreadyLoggedOut) {
    NASSession* session = newSession();
    AAPISessionID id = add(session, true);
    manager->logout(session);
    EXPECT_EQ(nullptr, manager->getSession(id));
    // Capturing starts after the first logout, so the message can only come from the second.
    TraceCapture trace;
    // The pointer is only compared, never followed.
    manager->logout(session);
    EXPECT_NE(std::string::npos, trace.captured().find("You are already logged out"));
}

TEST_F(NASSessionManagerTest, SessionUserCopiesOnlyWhenFound) {
    NASSession* session = NASSession::generateSession(db, SessionPeer::localUser("carol"), "carol", PERM_FULL, "cli",
                                                      "", 2, SessionFlags::standard());
    AAPISessionID id = add(session, true);
    // These starting values are ones a lookup would not plausibly write, so a change after the
    // failed lookup would show.
    std::string user = "unchanged";
    E_SessionSource source = -5;
    bool flag = false;
    EXPECT_FALSE(manager->getSessionUser(AAPISessionID::generate(), user, source, flag));
    EXPECT_EQ("unchanged", user);
    EXPECT_EQ(-5, source);
    EXPECT_FALSE(flag);
    EXPECT_TRUE(manager->getSessionUser(id, user, source, flag));
    EXPECT_EQ("carol", user);
    EXPECT_EQ(1, source);
    EXPECT_TRUE(flag);
}

TEST_F(NASSessionManagerTest, TraceCarriesDigestsNeverIds) {
    TraceCapture trace;
    NASSession* a = newSession("a");
    NASSession* b = newSession("b");
    AAPISessionID ida = add(a, true);
    AAPISessionID idb = add(b, true);
    manager->logout(a);
    // Long enough for b to expire, so the trace covers adding, logout and expiry, each of which
    // could leak an id.
    clock.tick(2510);
    std::string text = trace.captured();
    for (const AAPISessionID& id : {ida, idb}) {
        EXPECT_EQ(std::string::npos, text.find(id.toStr()));
        // The digest must be there, so that entries can still be matched to a session without
        // giving away an id that would open it.
        EXPECT_NE(std::string::npos, text.find(id.traceDigest())) << text;
    }
    EXPECT_NE(std::string::npos, text.find("Added session"));
    EXPECT_NE(std::string::npos, text.find("Destroying session"));
    EXPECT_NE(std::string::npos, text.find("Expiring session"));
}

}  // namespace
