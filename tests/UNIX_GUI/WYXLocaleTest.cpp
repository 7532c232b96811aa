// The tray's language: the agent's setting, the system's language when the
// agent has none, and the translation files each choice loads.
#include "UNIX_GUI/tray/WYXLocale.h"
#include "common/AAPITypes.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/SourceTree.h"

#include <QCoreApplication>

#include <filesystem>

namespace {

// Looked up anew at each call, so the answer follows the translators installed at that moment. The
// test application's English one stays beneath, which is why a missing language shows English and
// not the key.
QString areYouSure() { return QCoreApplication::translate("GuiController", "IDS_ARE_YOU_SURE"); }
QString yes() { return QCoreApplication::translate("GuiController", "IDS_YES"); }

class WYXLocaleTest : public TrayModelFixture {
protected:
    // The install folder starts with English alone. German, its brand file and Spanish are added,
    // so any other language in these tests, such as French or Portuguese, has no file to load.
    void SetUp() override {
        TrayModelFixture::SetUp();
        const std::filesystem::path install = makeTrayInstall(folders.dir());
        for (const char* name : {"tray_icon_de.qm", "tray_icon_brand_de.qm", "tray_icon_es.qm"})
            std::filesystem::copy_file(std::filesystem::path(builtPath(ZOVRA_TEST_QM_DIR)) / name,
                                       install / "res/translations" / name);
        Paths::setOverride(PathId::InstallDir, install.string());
        // Records each code the model is asked to store, which tells a language merely loaded from
        // one written back.
        QObject::connect(model.get(), &serviceControler::setLanguageRequestSignal,
                         [this](QString code) { written << code; });
    }
    // Takes the system language as an argument, so the outcome does not hang on the machine. The
    // signal is connected before init, because init may already load a language and that change
    // must count.
    void makeLocale(const QLocale& system) {
        locale = std::make_unique<WYXLocale>(model.get(), system);
        QObject::connect(locale.get(), &WYXLocale::translatorChangedSignal, [this] { ++changes; });
        locale->init();
    }
    void TearDown() override {
        // The locale holds a plain pointer to the model, so it goes before the base class takes
        // its fixture down.
        locale.reset();
        TrayModelFixture::TearDown();
    }

    std::unique_ptr<WYXLocale> locale;
    QStringList written;
    int changes = 0;
};

TEST_F(WYXLocaleTest, NothingChangesBeforeTheFirstAnswer) {
    // No poll has come yet: even a German system must neither load German nor store it, since the
    // agent's own setting is still unknown.
    makeLocale(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_FALSE(locale->updateLanguage());
    EXPECT_TRUE(locale->run());
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(written.isEmpty());
    EXPECT_TRUE(locale->currentLanguage().isEmpty());
    EXPECT_EQ(areYouSure(), "Are you sure?");
}

TEST_F(WYXLocaleTest, TheAgentsLanguageLoadsOnceAndBrandTextsWin) {
    makeLocale(QLocale(QLocale::French, QLocale::France));
    // The agent's "de" wins over the French system language, and nothing is written back because
    // the setting is already there.
    poll(withValues(kConnectedPortalReport, {{"GuiLanguage", "de"}}));
    EXPECT_TRUE(locale->updateLanguage());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(areYouSure(), "Sind Sie sicher?");
    EXPECT_EQ(yes(), "Jawohl");
    // Passes with an unchanged setting must not load the files again: the count stays at 1.
    for (int pass = 0; pass < 3; ++pass) locale->run();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(written.isEmpty());
    // A key the German files lack shows in English.
    EXPECT_EQ(QCoreApplication::translate("GuiController", "IDS_NO"), "No");
}

// The stored code is not the file's name: Spanish is stored as "sp" yet shows the text of the "es"
// file. Portuguese keeps Brazil apart as "pt-br", and Japanese falls back to "en".
TEST_F(WYXLocaleTest, AnEmptySettingTakesTheSystemLanguageAndStoresIt) {
    struct Case {
        QLocale system;
        QString code;
        QString areYouSure;
    } cases[] = {
        {QLocale(QLocale::Spanish, QLocale::Spain), "sp", QString::fromUtf8("¿Está seguro?")},
        {QLocale(QLocale::Portuguese, QLocale::Brazil), "pt-br", "Are you sure?"},
        {QLocale(QLocale::Portuguese, QLocale::Portugal), "pt", "Are you sure?"},
        {QLocale(QLocale::Chinese, QLocale::Taiwan), "zh-tw", "Are you sure?"},
        {QLocale(QLocale::Japanese, QLocale::Japan), "en", "Are you sure?"},
    };
    poll(withValues(kConnectedPortalReport, {{"GuiLanguage", ""}}));
    for (const Case& c : cases) {
        // The cases share one fixture and one empty setting, so both records start afresh for
        // each.
        written.clear();
        changes = 0;
        makeLocale(c.system);
        EXPECT_EQ(written, QStringList{c.code}) << c.code.toStdString();
        EXPECT_EQ(locale->currentLanguage(), c.code);
        EXPECT_EQ(changes, 1) << c.code.toStdString();
        EXPECT_EQ(areYouSure(), c.areYouSure) << c.code.toStdString();
        // The setting stays empty until the agent stores it: written again.
        locale->run();
        EXPECT_EQ(written.size(), 2) << c.code.toStdString();
        EXPECT_EQ(changes, 1) << c.code.toStdString();
        // Ends this locale before the next is built; assigning over it would build the new one
        // while the old still lived.
        locale.reset();
    }
}

TEST_F(WYXLocaleTest, ALaterLanguageReplacesTheFormerOne) {
    makeLocale(QLocale(QLocale::German, QLocale::Germany));
    poll(withValues(kConnectedPortalReport, {{"GuiLanguage", "de"}}));
    locale->run();
    ASSERT_EQ(areYouSure(), "Sind Sie sicher?");
    poll(withValues(kConnectedPortalReport, {{"GuiLanguage", "en"}}));
    locale->run();
    // One change for German and one for English. Both texts must be English again, so nothing of
    // the German files still answers.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(areYouSure(), "Are you sure?");
    EXPECT_EQ(yes(), "Yes");
    poll(withValues(kConnectedPortalReport, {{"GuiLanguage", "fr"}}));
    locale->run();
    // French counts as a change and becomes the current language although it has no file; its
    // texts show in English.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(locale->currentLanguage(), "fr");
    EXPECT_EQ(areYouSure(), "Are you sure?");
}

// The whole way without the fixture: a status answer of the fake agent runs the locale, whose
// choice must come back to the agent as a request.
TEST(WYXLocaleAgent, ABrazilianSystemStoresPtBrAtTheAgent) {
    TrayTestFolders folders;
    Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));
    FakeAgent agent(folders.dir() / "api", true);
    Paths::setOverride(PathId::ApiSocket, agent.socketPath());
    agent.setStatusReport(
        statusReport(withValues(kConnectedPortalReport, {{"httpSrvPort", QString::number(agent.webPort())}}))
            .toStdString());
    serviceControler model(false, false);
    WYXLocale locale(&model, QLocale(QLocale::Portuguese, QLocale::Brazil));
    locale.init();
    QObject::connect(&model, &serviceControler::updateWyxInfoResponseSignal, [&] { locale.run(); });
    // Reads the agent's requests anew at each call and keeps those that came over its web side for
    // the language setting.
    const auto languagePuts = [&] {
        std::vector<FakeAgentRequest> puts;
        for (const auto& r : agent.requests())
            if (r.web && r.path.find("/config/gui/language") != std::string::npos) puts.push_back(r);
        return puts;
    };
    ASSERT_TRUE(waitUntil([&] { return !languagePuts().empty(); }));
    // Only the first is compared: further status answers may store the code again while the report
    // does not carry it.
    EXPECT_EQ(languagePuts()[0].body, "<val>pt-br</val>");
    EXPECT_EQ(locale.currentLanguage(), "pt-br");
    Paths::clearOverrides();
}

}  // namespace
