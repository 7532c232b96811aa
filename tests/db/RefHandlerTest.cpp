/*
 * Checks references between configuration objects over their whole life: set by key, stored by
 * UUID, followed when their target is removed, and rebuilt from the file at start-up. Most steps
 * go through a session, which shows references by key, while stored() reads the database itself
 * and so sees the UUID form. The reference handler's committed pairs link a reference text to the
 * path that holds it, and the tests inspect them directly.
 */
#include "db/RefHandler.h"

#include "common/StringUtils.h"
#include "tests/db/SessionTestSupport.h"

#include <functional>

using sesstest::SessionFixture;

namespace {

class RefHandlerTest : public SessionFixture {
public:
    // Adds and commits a server; its UUID.
    std::string addServer(NASSession& s, const char* name) {
        // The add must return the new element's path, in which the name serves as the key.
        EXPECT_EQ(std::string("/config/servers/") + name,
                  s.add("/config/servers", obj({{"name", name}})));
        EXPECT_TRUE(s.commit()) << s.getError();
        // Read from the database after the commit, so the UUID is that of the stored server.
        // References are compared against it later.
        return db->get(std::string("/config/servers/") + name, nullptr, false, false)
            .getUUIDstr();
    }

    // Goes past the session, so references come back in their stored form and uncommitted changes
    // of a session are not what is being checked.
    DataSet stored(const std::string& path) { return db->get(path, nullptr, false, false); }
};

TEST_F(RefHandlerTest, ReferenceByKeyIsStoredByUUIDAndReadBackByKey) {
    auto s = session();
    const std::string uuid = addServer(*s, "alpha");
    s->set("/config/preferred", DataSet("#config#servers#alpha"));
    ASSERT_TRUE(s->commit()) << s->getError();

    // The same field read in two ways: the database holds the UUID, and the session turns it back
    // into "alpha".
    EXPECT_EQ("#config#servers#" + uuid, std::string(stored("/config/preferred").value("")));
    EXPECT_EQ("#config#servers#alpha", std::string(s->get("/config/preferred").value("")));
    std::vector<std::string> referrers;
    // The lookup also works in the other direction: given the target's path by key, it lists the
    // paths that refer to it.
    db->getRefList(referrers, "/config/servers/alpha", nullptr, "");
    EXPECT_EQ(std::vector<std::string>{"/config/preferred"}, referrers);
}

TEST_F(RefHandlerTest, RemovingATargetCascadesAsTheSchemaSays) {
    // Each row sets up references to alpha, then has alpha removed and checks what became of the
    // holder. refer runs before the commit, check after the removal or its rollback.
    struct Case {
        const char* name;
        std::function<void(NASSession&)> refer;
        const char* refusal;  // null: the removal succeeds
        std::function<void(RefHandlerTest&, NASSession&)> check;
    } cases[] = {
        {"optional ref is nulled",
         [](NASSession& s) { s.set("/config/preferred", DataSet("#config#servers#alpha")); }, nullptr,
         [](RefHandlerTest& t, NASSession&) {
             EXPECT_EQ(DataSet::NullDataSet, t.stored("/config/preferred"));
         }},
        {"mandatory ref removes the list element holding it",
         [](NASSession& s) {
             // The "media" share refers to beta and serves as the control: removing alpha may take
             // away "docs" only.
             s.add("/config/shares", obj({{"label", "docs"}, {"server", "#config#servers#alpha"}}));
             s.add("/config/shares", obj({{"label", "media"}, {"server", "#config#servers#beta"}}));
         },
         nullptr,
         [](RefHandlerTest& t, NASSession&) {
             DataSet shares = t.stored("/config/shares");
             ASSERT_TRUE(shares.listLenEquals(1));
             EXPECT_STREQ("media", shares.get(0).getAttribute("label").value());
         }},
        {"ref[] loses just that element",
         [](NASSession& s) {
             s.set("/config/backups", list({"#config#servers#alpha", "#config#servers#beta"}));
         },
         nullptr,
         [](RefHandlerTest& t, NASSession& s) {
             // The session's view shows which element is left, by key, and the stored list must
             // have shrunk to one as well.
             DataSet backups = s.get("/config/backups");
             ASSERT_TRUE(backups.listLenEquals(1));
             EXPECT_STREQ("#config#servers#beta", backups.get(0).value());
             EXPECT_TRUE(t.stored("/config/backups").listLenEquals(1));
         }},
        {"mandatory ref without cascade refuses",
         [](NASSession& s) {
             s.add("/config/pins", obj({{"label", "p"}, {"server", "#config#servers#alpha"}}));
         },
         "Cannot delete mandatory field Reboot may resolve this.",
         [](RefHandlerTest& t, NASSession&) {
             // After the refusal nothing may be half done: both servers and the pin are still
             // stored.
             EXPECT_TRUE(t.stored("/config/servers").listLenEquals(2));
             EXPECT_TRUE(t.stored("/config/pins").listLenEquals(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks count elements, such as 2 servers or 1 share, so what an earlier row stored
        // must not carry over.
        restart(true);
        auto s = session();
        const std::string alpha = addServer(*s, "alpha");
        addServer(*s, "beta");
        c.refer(*s);
        ASSERT_TRUE(s->commit()) << s->getError();

        if (c.refusal) {
            try {
                // The refusal is expected from remove itself, before any commit.
                s->remove("/config/servers/alpha");
                ADD_FAILURE() << "removal was not refused";
            } catch (const DBException& e) {
                // Only the end and the start of the message are compared. The part that follows
                // /config/pins/ is left open.
                EXPECT_TRUE(StringUtils::endsWith(e.what(), c.refusal)) << e.what();
                EXPECT_TRUE(StringUtils::startsWith(e.what(), "Delete cascade from /config/pins/"))
                    << e.what();
            }
            // Drops whatever the failed removal left in the session before the stored state is
            // checked.
            s->rollback();
        } else {
            // After the commit no pair's reference text may contain alpha's UUID. This catches a
            // cascade that changes the data but forgets the pairs.
            s->remove("/config/servers/alpha");
            ASSERT_TRUE(s->commit()) << s->getError();
            // Nothing refers to the removed server any more.
            for (const auto& pair : db->getRefHandler().committed())
                EXPECT_EQ(std::string::npos, pair.first.find(alpha)) << pair.second;
        }
        c.check(*this, *s);
    }
}

TEST_F(RefHandlerTest, ChangedRefListYieldsOneRemovedAndOneAddedPair) {
    auto s = session();
    const std::string a = addServer(*s, "a");
    const std::string b = addServer(*s, "b");
    const std::string c = addServer(*s, "c");
    s->set("/config/backups", list({"#config#servers#a", "#config#servers#b"}));
    ASSERT_TRUE(s->commit());

    // The transaction is used without a session, so that its pairs can be read before anything is
    // committed.
    DBTransaction tx(false, "t", false);
    // The list goes from a, b to b, c. Since b is in both, it yields no pair although its position
    // changes; c is added and a removed.
    db->set("/config/backups", list({"#config#servers#b", "#config#servers#c"}), &tx, true, false);
    ASSERT_EQ(1u, tx.addedRefs.size());
    ASSERT_EQ(1u, tx.removedRefs.size());
    // The list was given by key, yet the pair already carries the UUID.
    EXPECT_EQ("#config#servers#" + c, tx.addedRefs.begin()->first);
    EXPECT_EQ("/config/backups", tx.addedRefs.begin()->second);
    EXPECT_EQ("#config#servers#" + a, tx.removedRefs.begin()->first);

    // Setting the same reference again changes no pairs.
    DBTransaction same(false, "t", false);
    // The first transaction was never committed, so the stored list is still a, b and this sets
    // the very same references.
    db->set("/config/backups", list({"#config#servers#a", "#config#servers#b"}), &same, true, false);
    EXPECT_TRUE(same.addedRefs.empty());
    EXPECT_TRUE(same.removedRefs.empty());
    (void)b;
}

TEST_F(RefHandlerTest, ReferenceToSomethingThatIsNoObjectElementIsRefused) {
    auto s = session();
    // The three targets fail in different ways: an object that is not a list element, a list with
    // an empty key, and a key no server has. Each is refused by set, without waiting for the
    // commit.
    EXPECT_THROW(s->set("/config/preferred", DataSet("#config#agent")), DBException);
    EXPECT_THROW(s->set("/config/preferred", DataSet("#config#servers#")), DBException);
    EXPECT_THROW(s->set("/config/preferred", DataSet("#config#servers#ghost")), DBException);
}

TEST_F(RefHandlerTest, OneBadReferenceAtStartUpIsSkippedAndTheRestKept) {
    auto s = session();
    const std::string alpha = addServer(*s, "alpha");
    s->set("/config/preferred", DataSet("#config#servers#alpha"));
    s->set("/config/backups", list({"#config#servers#alpha"}));
    ASSERT_TRUE(s->commit());
    // Ends the session before the database it works on is deleted.
    s.reset();

    // A dangling reference written into the file behind the database's back.
    const std::string good = "#config#servers#" + alpha;
    std::string text = dbtest::readAll(dbFile());
    // The same reference is also stored under "preferred", so the search for the value starts from
    // the backups list. Otherwise the insertion could land in the wrong field.
    const size_t list = text.find("<att id=\"backups\">");
    const size_t at = text.find("<val>" + good + "</val>", list);
    ASSERT_NE(std::string::npos, list);
    ASSERT_NE(std::string::npos, at);
    // The dangling entry goes in front of the good one, so a loader that gave up on the list at
    // the first bad reference would lose the good pair and fail below.
    text.insert(at, "<val>#config#servers#00000000-1111-2222-3333-444444444444</val>");
    // The old instance goes before the file is written, so the edited text is what the next start
    // reads.
    delete DB::instance();
    mTemp.writeFile("db/db.xml", text);
    start();

    StrMultimap pairs = db->getRefHandler().committed();
    // One pair for preferred and one for backups; a third would be the dangling reference.
    EXPECT_EQ(2u, pairs.size());
    EXPECT_NE(pairs.end(), pairs.find(good, "/config/preferred"));
    EXPECT_NE(pairs.end(), pairs.find(good, "/config/backups"));

    // The kept pairs still cascade.
    s = session();
    // Finding the pairs is not enough, since they must also work: removing alpha has to null the
    // optional reference, as it does without a restart.
    s->remove("/config/servers/alpha");
    ASSERT_TRUE(s->commit()) << s->getError();
    EXPECT_EQ(DataSet::NullDataSet, stored("/config/preferred"));
}

}  // namespace
