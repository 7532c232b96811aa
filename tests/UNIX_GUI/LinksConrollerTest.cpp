// The shortcut task with the real bookmarks file and settings store.
#include "UNIX_GUI/mainthreadtasks/LinksConroller.h"
#include "UNIX_GUI/tray/CloudLocation.h"
#include "UNIX_GUI/tray/NasLocation.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/windows/WYXMenu.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"

#include <QDir>
#include <QSettings>
#include <QUrl>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class LinksConrollerTest : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        // Both folders must be on disk, because CloudLocation accepts a path it has not seen
        // before only if the folder exists.
        ASSERT_TRUE(QDir().mkpath(cumulo));
        ASSERT_TRUE(QDir().mkpath(otherCumulo));
    }
    // A file that cannot be opened yields no lines, so an empty result covers both a missing and
    // an empty bookmarks file.
    std::vector<std::string> bookmarks() const {
        std::ifstream in(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The URL is percent-encoded, so the first blank in the line separates URL from name: "Cumulo
    // 2" gives ".../Cumulo%202 Cumulo".
    static std::string line(const QString& path, const std::string& name) {
        return QUrl::fromLocalFile(path).toEncoded().toStdString() + " " + name;
    }
    ReportValues portal(const QString& path) const {
        return withValues(kConnectedPortalReport, {{"CloudSyncPath", path},
                                                   {"CloudFolderService", "Enabled"},
                                                   {"CloudFolderShortcutsShow", "true"},
                                                   {"loginDevName", "box"}});
    }
    ReportValues nasServer() const {
        return {{"connected", "Connected"},     {"serverType", "nas"},     {"enabled", "true"},
                {"CloudSyncMode", ""},          {"serverAddr", "nas.lan"}, {"loginDevName", "box"},
                {"CloudFolderShortcutsShow", "true"}, {"SetupWizardStatus", "finished"}};
    }
    // A key that is absent reads as "", because an invalid QVariant turns into an empty string;
    // the tests cannot tell it from a stored empty text.
    QString value(const char* key) { return cache.value(key, QVariant()).toString(); }

    const QString cumulo = QString::fromStdString(folders.dir() / "home/Cumulo");
    const QString otherCumulo = QString::fromStdString(folders.dir() / "home/Cumulo 2");
    SettingsCache cache;
    WYXMenu menu;
    CloudLocation cloud{model.get()};
    NasLocation nas{model.get()};
    // The task holds pointers to the members above it, so it is declared last: it is built after
    // them and destroyed before them.
    LinksConroller links{model.get(), &cache, &menu, &cloud, &nas};
};

TEST_F(LinksConrollerTest, AddMoveAndRemoveTheCumuloShortcut) {
    // The temporary stream creates an empty file and closes it at once, so this test begins with a
    // bookmarks file that is there but holds nothing.
    std::ofstream(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks");
    poll(portal(cumulo));
    ASSERT_EQ(model->currentState, serviceControler::wyxStatConnected);
    EXPECT_TRUE(links.run());
    EXPECT_EQ(bookmarks(), std::vector<std::string>{line(cumulo, "Cumulo")});
    EXPECT_TRUE(menu.m_cumuloAction->isVisible());
    EXPECT_FALSE(menu.m_nasDriveAction->isVisible());
    EXPECT_EQ(value("drivepath"), cumulo);
    EXPECT_EQ(value("drivelink"), "Cumulo");

    // A second pass over the same report must leave one line, not append a duplicate.
    links.run();
    EXPECT_EQ(bookmarks().size(), 1u);

    // Only the path differs here. The name stays "Cumulo", so the old line has to be replaced for
    // the exact one-line comparison to hold.
    poll(portal(otherCumulo));
    links.run();
    EXPECT_EQ(bookmarks(), std::vector<std::string>{line(otherCumulo, "Cumulo")});
    EXPECT_EQ(value("drivepath"), otherCumulo);

    // The path from the previous poll is still in the model; the emptied sync mode alone takes the
    // shortcut away.
    poll({{"CloudSyncMode", ""}});
    links.run();
    EXPECT_TRUE(bookmarks().empty()) << "sync off";
    EXPECT_EQ(value("drivelink"), "");
    EXPECT_FALSE(menu.m_cumuloAction->isVisible());
}

TEST_F(LinksConrollerTest, NasShortcutNameHasTwoBlanks) {
    poll(nasServer());
    ASSERT_EQ(model->currentState, serviceControler::wyxStatConnected);
    links.run();
    // The URL, one separating blank and then the name "Files on  box", whose own two blanks are
    // part of the expected text.
    EXPECT_EQ(bookmarks(), std::vector<std::string>{"smb://nas.lan Files on  box"});
    EXPECT_TRUE(menu.m_nasDriveAction->isVisible());
    EXPECT_FALSE(QSettings().contains("cloudSyncEnabled")) << "removed on a NAS";

    // The state stays connected, as the next line asserts, so the removal comes from the NAS being
    // unavailable and not from a lost connection.
    poll({{"enabled", ""}});
    ASSERT_EQ(model->currentState, serviceControler::wyxStatConnected);
    links.run();
    EXPECT_TRUE(bookmarks().empty()) << "nothing available";
    EXPECT_EQ(value("drivelink"), "");
    EXPECT_FALSE(menu.m_nasDriveAction->isVisible());
}

TEST_F(LinksConrollerTest, MovingFromNasToCumuloUsesTheOldName) {
    poll(nasServer());
    links.run();
    // The server type is given explicitly and "enabled" stays "true", so the type is what rules
    // the NAS out. The bookmark still carries the NAS name at this point; looking for it under
    // "Cumulo" would leave the NAS line beside the new one.
    poll(withValues(portal(cumulo), {{"enabled", "true"}, {"serverType", "portal"}}));
    links.run();
    EXPECT_EQ(bookmarks(), std::vector<std::string>{line(cumulo, "Cumulo")});
    EXPECT_EQ(value("drivelink"), "Cumulo");
}

TEST_F(LinksConrollerTest, CumuloWinsOverNas) {
    poll(withValues(portal(cumulo), {{"enabled", "true"}, {"serverAddr", "nas.lan"}}));
    // NasLocation wants "nas", CloudLocation "portal": both at once only
    // when the report holds both, as the model keeps its last values.
    model->params["serverType"] = "nas";
    // Written straight into the params without a poll, because a polled server type of "nas" makes
    // CloudLocation unavailable. NasLocation compares the text exactly, capital C included.
    model->params["connected"] = "Connected";
    ASSERT_TRUE(nas.isAvailable());
    ASSERT_TRUE(cloud.isAvailable());
    links.run();
    EXPECT_TRUE(menu.m_nasDriveAction->isVisible());
    EXPECT_TRUE(menu.m_cumuloAction->isVisible());
    // Both menu entries show, yet only one bookmark is written, and it is the Cumulo one.
    EXPECT_EQ(bookmarks(), std::vector<std::string>{line(cumulo, "Cumulo")});
}

TEST_F(LinksConrollerTest, APortalWithoutFolderServiceRemovesTheShortcut) {
    poll(portal(cumulo));
    links.run();
    ASSERT_EQ(bookmarks().size(), 1u);
    poll({{"CloudFolderService", "Undefined"}});
    links.run();
    EXPECT_TRUE(bookmarks().empty());
    // The default is true, so the check passes only if the task really stored false; a missing key
    // would fail it.
    EXPECT_FALSE(cache.value("cloudSyncEnabled", true).toBool());
}

TEST_F(LinksConrollerTest, RemovedByUserMarks) {
    cache.setValue("favoriteslinkremovedbyuser", true);
    cache.setValue("desktoplinkremovedbyuser", true);
    poll(portal(cumulo));
    // The marks suppress the bookmark but not the bookkeeping: path and link name are recorded as
    // if it had been made.
    links.run();
    EXPECT_TRUE(bookmarks().empty());
    EXPECT_EQ(value("drivepath"), cumulo) << "recorded all the same";
    EXPECT_EQ(value("drivelink"), "Cumulo");
    // A link name is recorded at this point, so remove(true) clears both marks. The defaults of
    // true below make a merely missing key fail.
    links.remove(true);
    EXPECT_FALSE(cache.value("favoriteslinkremovedbyuser", true).toBool());
    EXPECT_FALSE(cache.value("desktoplinkremovedbyuser", true).toBool());

    // The first remove(true) has already dealt with the link, so this second call finds none and
    // must leave the new mark alone.
    cache.setValue("favoriteslinkremovedbyuser", true);
    links.remove(true);
    EXPECT_TRUE(cache.value("favoriteslinkremovedbyuser", false).toBool()) << "no link: marks stay";
}

TEST_F(LinksConrollerTest, OtherStatesChangeNothing) {
    poll(portal(cumulo));
    links.run();
    const std::vector<std::string> before = bookmarks();
    for (const ReportValues& report : {kNotAttachedReport, ReportValues{{"connected", "Connecting"}}}) {
        // The report's values are laid over a portal report with the other folder, so a pass that
        // wrongly acted in this state would show up as a moved bookmark.
        poll(withValues(portal(otherCumulo), report));
        ASSERT_NE(model->currentState, serviceControler::wyxStatConnected);
        ASSERT_NE(model->currentState, serviceControler::wyxStatDisconnected);
        links.run();
        EXPECT_EQ(bookmarks(), before);
        EXPECT_EQ(value("drivepath"), cumulo);
        EXPECT_TRUE(menu.m_cumuloAction->isVisible());
    }
    pollFails();
    links.run();
    EXPECT_EQ(bookmarks(), before);

    // Disconnected is the contrast to the states above: the same new path is followed here.
    poll(withValues(portal(otherCumulo), kDisconnectedReport));
    ASSERT_EQ(model->currentState, serviceControler::wyxStatDisconnected);
    links.run();
    EXPECT_EQ(bookmarks(), std::vector<std::string>{line(otherCumulo, "Cumulo")}) << "state 2 follows the path";
}

TEST_F(LinksConrollerTest, ANewRunFindsTheOldShortcutByName) {
    poll(portal(cumulo));
    links.run();
    LinksConroller again(model.get(), &cache, &menu, &cloud, &nas);
    // The earlier run recorded the path, so constructing a second task is what empties it. Its
    // first run therefore has only the name to find the old bookmark by, and must not add a second
    // line.
    EXPECT_EQ(value("drivepath"), "");
    again.run();
    EXPECT_EQ(bookmarks(), std::vector<std::string>{line(cumulo, "Cumulo")});
}

}  // namespace
