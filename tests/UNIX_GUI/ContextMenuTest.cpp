// The file manager's context menu at FX: which entries a path gets, when
// the one "menuItems" of an exchange is sent, and which entry a chosen uuid
// runs.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionSyncFolder.h"
#include "tests/UNIX_GUI/ContextMenuFixture.h"

namespace {

// Starts each test with the extension identified as "a". The menu is built before that, so it is
// there for what the identification sets off.
class ContextMenuTest : public ContextMenuFixture {
protected:
    void SetUp() override {
        ContextMenuFixture::SetUp();
        nativity.start();
        identify("a", 7);
    }
    // "value" of a path as FX sends it.
    static std::string one(const QString& path) { return "[\"" + path.toStdString() + "\"]"; }
    // Sends without waiting for any effect, so a test follows it with a message it can wait for.
    // The path goes into the JSON unescaped.
    void choose(const std::string& uuid, const QString& path) {
        fx.send("a", {R"({"command":"contextMenuAction","value":{"uuid":")" + uuid + R"(","files":[")" +
                      path.toStdString() + "\"]}}\n"});
    }
    // Matches the 7 given to identify(), so the first search skips indexes 0 to 6 of the inbox.
    size_t seen = 7;
};

TEST_F(ContextMenuTest, TheIconIsRegisteredWhenTheExtensionIdentifies) {
    const auto messages = waitMessages("a", 7);
    // Keeps the test from passing when no registration came and the loop checked nothing.
    bool found = false;
    for (const auto& message : messages) {
        if (message.json["command"].asString() != "registerContextMenuIcon") continue;
        found = true;
        EXPECT_EQ(message.json["value"]["iconId"].asString(), "appIcon");
        EXPECT_TRUE(QString::fromStdString(message.json["value"]["path"].asString())
                        .endsWith("/images/application_icon.icns"));
    }
    EXPECT_TRUE(found);
}

TEST_F(ContextMenuTest, OnePathGetsTheEntriesItsRecordAndRightsAllow) {
    cache(folder(), {{"FileOverlayIcon", "FileIconSynced"}, {"rootFolder", "true"}, {"invitationsAllowed", "true"}});
    cache(file(), {{"FileOverlayIcon", "FileIconSynced"}, {"invitationsAllowed", "true"}});
    const struct {
        QString path;
        QStringList titles;
    } cases[] = {
        {folder(), {"Stop syncing this folder", "Share this folder", "Browse online", "Copy link..."}},
        {file(), {"Share this file", "View online", "Copy link...", "Version history"}},
    };
    // seen runs on through both cases, so the second menu is not mistaken for the first.
    for (const auto& c : cases) {
        const JsonValue menu = menuFor(one(c.path), seen);
        EXPECT_EQ(menu["command"].asString(), "menuItems");
        EXPECT_EQ(titles(menu), c.titles) << c.path.toStdString();
        QStringList uuids;
        for (const JsonValue& entry : menu["value"].asArray()) {
            const QString uuid = QString::fromStdString(entry["uuid"].asString());
            // 38 is the 32 hex digits and 4 hyphens of a UUID plus the two braces.
            EXPECT_TRUE(uuid.startsWith('{') && uuid.endsWith('}') && uuid.size() == 38) << uuid.toStdString();
            uuids << uuid;
            EXPECT_EQ(entry["iconId"].asString(), "appIcon");
            EXPECT_TRUE(entry["enabled"].asBool());
            EXPECT_EQ(entry["helpText"].asString(), "");
            EXPECT_TRUE(entry["contextMenuItems"].asArray().empty());
        }
        // A repeated uuid would shrink the list below the 4 titles each case expects.
        uuids.removeDuplicates();
        EXPECT_EQ(uuids.size(), c.titles.size());
    }
    // The parameters are asked for again with the second menu, not kept from the first.
    EXPECT_EQ(paramsAsked, 2);
}

TEST_F(ContextMenuTest, SeveralPathsOrAHiddenMenuGetNoEntries) {
    cache(file(), {{"FileOverlayIcon", "FileIconSynced"}, {"invitationsAllowed", "true"}});
    const std::string two = "[\"" + file().toStdString() + "\",\"" + folder().toStdString() + "\"]";
    JsonValue menu = menuFor(two, seen);
    EXPECT_EQ(menu["command"].asString(), "menuItems");
    // No entries still means a message: the extension gets an empty array rather than silence.
    EXPECT_TRUE(menu["value"].asArray().empty()) << menu.dump();
    // The queued reply reads params when it runs, so this assignment decides the second menu. The
    // file's record from above is still the one in use, which leaves the parameters as the cause
    // of the empty list.
    params = objectOf({{"allow", "true"}, {"showShellExt", "false"}});
    menu = menuFor(one(file()), seen);
    EXPECT_TRUE(menu["value"].asArray().empty()) << menu.dump();
    EXPECT_EQ(paramsAsked, 2);
}

TEST_F(ContextMenuTest, WithoutAFreshRecordTheMenuWaitsForThatPathsAnswer) {
    // Sent directly because menuFor() would wait for a menu that cannot come yet.
    fx.send("a", {R"({"command":"getContextMenuList","value":)" + one(file()) + "}\n"});
    ASSERT_TRUE(waitUntil([&] { return !sentTo("getFileStatusResponse").empty(); }));
    // Another path's answer (an overlay asked meanwhile) does not end the wait.
    cache(folder(), {{"FileOverlayIcon", "FileIconSynced"}, {"rootFolder", "true"}});
    // The echo comes back behind anything sent earlier, so once it is here a count of 0 means that
    // no menu was sent, not that it is late.
    fx.send("a", {R"({"command":"echo","value":"marker"})" "\n"});
    ASSERT_FALSE(next("echoed", seen).isNull());
    EXPECT_EQ(count("menuItems"), 0u);
    cache(file(), {{"FileOverlayIcon", "FileIconSynced"}, {"invitationsAllowed", "true"}});
    EXPECT_EQ(titles(next("menuItems", seen)),
              (QStringList{"Share this file", "View online", "Copy link...", "Version history"}));
    // Exactly one: a later answer for the path sends nothing more.
    cache(file(), {{"FileOverlayIcon", "FileIconSynced"}});
    fx.send("a", {R"({"command":"echo","value":"end"})" "\n"});
    ASSERT_FALSE(next("echoed", seen).isNull());
    EXPECT_EQ(count("menuItems"), 1u);
    EXPECT_EQ(paramsAsked, 1);
}

TEST_F(ContextMenuTest, AnOlderMenusUuidRunsNothing) {
    cache(folder(), {{"FileOverlayIcon", "FileIconNone"}});
    cache(file(), {{"FileOverlayIcon", "FileIconSynced"}, {"invitationsAllowed", "true"}});
    // The index depends on the order of getActions(); the cast and the check below stop the test
    // if another action stands there.
    auto* syncFolder = qobject_cast<ContextMenuActionSyncFolder*>(menu->getActions()[3]);
    ASSERT_NE(syncFolder, nullptr);
    // A program that does nothing, in case the entry does run.
    syncFolder->starter().setProgram("/bin/true");
    JsonValue first = menuFor(one(folder()), seen);
    ASSERT_EQ(titles(first), (QStringList{"Add to backup", "Sync this folder"}));
    const std::string stale = first["value"].asArray()[1]["uuid"].asString();
    // This second menu makes the uuids of the first one stale.
    menuFor(one(file()), seen);
    choose(stale, folder());
    choose("{00000000-0000-0000-0000-000000000000}", file());
    fx.send("a", {R"({"command":"echo","value":"end"})" "\n"});
    ASSERT_FALSE(next("echoed", seen).isNull());
    // No child means no process was started. The echo sent after both choices has come back, so
    // they have been handled by now.
    EXPECT_EQ(syncFolder->starter().child(), nullptr);
    // One line for the stale uuid and one for the made-up one.
    EXPECT_EQ(logText().count("No action for uuid "), 2) << logText().toStdString();
    EXPECT_TRUE(logText().contains(QString::fromStdString("No action for uuid " + stale)));
}

TEST_F(ContextMenuTest, AddToBackupSendsTheFolderInTheAgentsFormThenRepaints) {
    // The filler text shows that the signal really delivered an empty file list, since a handler
    // that was not called would leave it in place.
    QStringList files{"untouched"}, folderList;
    QObject::connect(model.get(), &serviceControler::addToBackupRequestSignal,
                     [&](QStringList f, QStringList d) {
                         files = f;
                         folderList = d;
                         QMetaObject::invokeMethod(
                             model.get(), [this] { model->addToBackupResponse(objectOf({}, "BackupListUpdateResult")); },
                             Qt::QueuedConnection);
                     });
    cache(folder(), {{"FileOverlayIcon", "FileIconNone"}});
    const JsonValue menu = menuFor(one(folder()), seen);
    ASSERT_EQ(titles(menu).first(), "Add to backup");
    choose(menu["value"].asArray()[0]["uuid"].asString(), folder());
    ASSERT_FALSE(next("refreshIcons", seen).isNull());
    EXPECT_TRUE(files.isEmpty());
    ASSERT_EQ(folderList.size(), 1);
    // With a home of /tmp/h the expected text is root\tmp\h\Sync\Docs.
    EXPECT_EQ(folderList[0], "root" + folder().replace('/', '\\'));
    // The folder's cached record is gone by the time the repaint is asked for, so its old state
    // cannot be painted again from the cache.
    EXPECT_EQ(fileStatus.size(), 0u);
}

}  // namespace
