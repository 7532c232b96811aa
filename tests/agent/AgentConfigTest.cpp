/*
 * Checks how AgentConfig and GuiConfigController behave on a configuration database that lives in
 * the test's own process. Tests that load the database create the listener, and the event recorder
 * if they use one, before start(), because loading itself fills in values and raises events. They
 * then write through commitSet or a command and read the tree back. The refused commands are also
 * checked for what they leave behind, in the tree and in db.xml.
 */
#include "AgentTestSupport.h"

#include "agent/AgentConfig.h"
#include "agent/GuiConfigController.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/DBException.h"
#include "db/DataSetCompare.h"
#include "tests/support/ServerEventRecorder.h"

#include <string>
#include <utility>
#include <vector>

using agenttest::AgentDBFixture;

namespace {

// Records the server events raised while it lives, as XML texts.
class EventRecorder {
public:
    // Keeps the order in which the events were recorded, which the language test relies on when it
    // indexes the result. An event without data becomes an empty text, so it still counts.
    std::vector<std::string> of(const std::string& name) {
        std::vector<std::string> found;
        for (const auto& e : mRecorder.events())
            if (e.first == name)
                found.push_back(e.second == DataSet::NullDataSet ? "" : DataSet::toXML(e.second));
        return found;
    }

private:
    ServerEventRecorder mRecorder{{"proxyConfigurationChanged", "languageChanged"}};
};

}  // namespace

class AgentConfigTest : public AgentDBFixture {
protected:
    // AgentConfig keeps one instance for the process. Left alive, it would be handed to the next
    // test by getInstance, still tied to this test's database, so it ends before the base
    // fixture's own TearDown.
    void TearDown() override {
        AgentConfig::terminate();
        AgentDBFixture::TearDown();
    }
};

TEST_F(AgentConfigTest, HostNameIsCanonizedWhenEmptyOrAbsent) {
    AgentConfig::getInstance(db);
    start();
    const std::string agentName = StringUtils::getAgentName(true);
    EXPECT_EQ(std::string(read("/config/device/hostname").value("")), agentName)
        << "loading a configuration without a host name fills it in";

    // An empty value and a missing member must both end in the agent's own name, while the last
    // row shows that a given name is kept.
    const struct {
        const char* xml;
        std::string expected;
    } cases[] = {
        {"<obj><att id=\"hostname\"><val></val></att></obj>", agentName},
        {"<obj/>", agentName},
        {"<obj><att id=\"hostname\"><val>my-mac</val></att></obj>", "my-mac"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(commitSet("/config/device", DataSet::fromXML(c.xml))) << c.xml;
        EXPECT_EQ(std::string(read("/config/device/hostname").value("")), c.expected) << c.xml;
    }
}

TEST_F(AgentConfigTest, OneProxyEventPerProxyCommit) {
    AgentConfig::getInstance(db);
    EventRecorder recorder;
    start();
    // Checks the data of every proxy event so far and returns their number, so the counts below
    // add up: 1 after loading, 2 after the object, 3 after the port, and still 3 after the host
    // name.
    auto proxyEvents = [&recorder] {
        const std::vector<std::string> found = recorder.of("proxyConfigurationChanged");
        for (const std::string& data : found)
            EXPECT_NE(data.find("<att id=\"filePath\"><val>proxyConfigurationChanged</val>"),
                      std::string::npos)
                << data;
        return static_cast<int>(found.size());
    };
    EXPECT_EQ(proxyEvents(), 1) << "the first notification raises one";
    // Two members change in this one commit, yet the count may rise by one only.
    ASSERT_TRUE(commitSet("/config/network/proxy",
                          DataSet::fromXML("<obj><att id=\"configurationMode\"><val>manual</val></att>"
                                           "<att id=\"address\"><val>proxy.example</val></att></obj>")));
    EXPECT_EQ(proxyEvents(), 2);
    ASSERT_TRUE(commitSet("/config/network/proxy/port", DataSet(3128)));
    EXPECT_EQ(proxyEvents(), 3);
    ASSERT_TRUE(commitSet("/config/device/hostname", DataSet("other")));
    EXPECT_EQ(proxyEvents(), 3) << "other paths raise nothing";
}

TEST_F(AgentConfigTest, SecondGetInstanceKeepsTheFirst) {
    AgentConfig* first = AgentConfig::getInstance(db);
    // The null database shows that the argument plays no part once an instance exists.
    EXPECT_EQ(AgentConfig::getInstance(nullptr), first);
}

class GuiConfigTest : public AgentDBFixture {
protected:
    // Goes through the database, which finds the controller the test has created;
    // controller.execute, used further down, reaches the listener without that step.
    DataSet exec(const std::string& command, DataSet* param = nullptr) {
        return db->executeCommand("/config/gui", command, param, nullptr);
    }
};

TEST_F(GuiConfigTest, AgentCloudSyncSettingsRoundTrip) {
    GuiConfigController controller(db);
    start();
    DataSet answer = exec("getAgentCloudSyncSettings");
    ASSERT_NE(answer, DataSet::NullDataSet);
    EXPECT_STREQ(answer.getClass(), "SetAgentCloudSyncSettingsParam");
    EXPECT_TRUE(answer.isExist("syncThrottlingTopic"));
    EXPECT_TRUE(answer.isExist("stubs"));
    // Members keep no order: a replaced member goes after the others.
    const DataSet before = read("/config");

    // The command takes a pointer it could write through, so it gets a copy and the answer stays
    // fit for comparison.
    DataSet same = answer.clone();
    DataSet echoed = exec("setAgentCloudSyncSettings", &same);
    EXPECT_EQ(DataSet::toXML(echoed), DataSet::toXML(answer));
    EXPECT_TRUE(equal(read("/config"), before, false, true))
        << "an unchanged value changes nothing";

    DataSet changed = answer.clone();
    changed.set("stubs/cachingMode", DataSet(true));
    changed.set("syncThrottlingTopic/overrideTemplate", DataSet(true));
    exec("setAgentCloudSyncSettings", &changed);
    // One parameter object is spread over two places: stubs goes below /config/agent,
    // syncThrottlingTopic below /config/cloudsync.
    EXPECT_TRUE(read("/config/agent/stubs/cachingMode").boolValue());
    EXPECT_TRUE(read("/config/cloudsync/syncThrottlingTopic/overrideTemplate").boolValue());
}

TEST_F(GuiConfigTest, GuiCloudSyncSettingsSetAndRefused) {
    GuiConfigController controller(db);
    start();
    DataSet settings = exec("getGuiCloudSyncSettings");
    ASSERT_NE(settings, DataSet::NullDataSet);
    settings.set("mode", DataSet("enabled"));
    exec("setGuiCloudSyncSettings", &settings);
    EXPECT_STREQ(read("/config/cloudsync/mode").value(), "enabled");

    // Taken after the valid change, so the file already holds mode "enabled" and any later
    // difference comes from the refused commands.
    const std::string before = agenttest::readAll(dbDir() + "/db.xml");
    DataSet bad = settings.clone();
    bad.set("syncThrottlingTopic/throttling",
            DataSet::fromXML("<obj><att id=\"inKbitsPerSecond\"><val>-5</val></att></obj>"));
    // Straight to the listener, past the command's own parameter check.
    EXPECT_THROW(controller.execute("GuiSettings", "setGuiCloudSyncSettings", "/config/gui", &bad,
                                    nullptr),
                 Exception);
    // The same value by the normal way must fail as well; the checks after this cover both
    // attempts.
    EXPECT_THROW(exec("setGuiCloudSyncSettings", &bad), Exception);
    EXPECT_EQ(agenttest::readAll(dbDir() + "/db.xml"), before);
    EXPECT_STREQ(read("/config/cloudsync/mode").value(), "enabled");
    // No throttling member was there before, so a null answer means that not even part of the
    // refused object was stored.
    EXPECT_EQ(read("/config/cloudsync/syncThrottlingTopic/throttling"), DataSet::NullDataSet)
        << DataSet::toXML(read("/config/cloudsync"));
}

TEST_F(GuiConfigTest, MissingParameterMemberFailsBeforeCommit) {
    GuiConfigController controller(db);
    start();
    // The object has stubs but no syncThrottlingTopic. A command that stored one member before
    // looking for the next would leave cachingMode true, which the last check would show.
    DataSet partial(DataSet::OBJ, "SetAgentCloudSyncSettingsParam");
    partial.set("stubs", DataSet::fromXML("<obj><att id=\"cachingMode\"><val>true</val></att></obj>"));
    EXPECT_THROW(controller.execute("GuiSettings", "setAgentCloudSyncSettings", "/config/gui",
                                    &partial, nullptr),
                 Exception);
    EXPECT_FALSE(read("/config/agent/stubs/cachingMode").boolValue());
}

TEST_F(GuiConfigTest, UnknownCommandAnswersNull) {
    GuiConfigController controller(db);
    EXPECT_EQ(controller.execute("GuiSettings", "noSuchCommand", "/config/gui", nullptr, nullptr),
              DataSet::NullDataSet);
}

TEST_F(GuiConfigTest, CommandsNeedAFullPermissionSession) {
    GuiConfigController controller(db);
    eCmdPermType perm = CMD_PERM_PUBLIC;
    CommandListener* listener = nullptr;
    std::string cls;
    for (const char* command : {"getGuiCloudSyncSettings", "setGuiCloudSyncSettings",
                                "getAgentCloudSyncSettings", "setAgentCloudSyncSettings"}) {
        // getExecParams only looks the command up and does not run it, so an empty object of the
        // right class is enough for the set commands, and the get commands pass a null pointer.
        DataSet param = std::string(command).find("set") == 0
                            ? (std::string(command) == "setGuiCloudSyncSettings"
                                   ? DataSet(DataSet::OBJ, "CloudSyncSettings")
                                   : DataSet(DataSet::OBJ, "SetAgentCloudSyncSettingsParam"))
                            : DataSet::NullDataSet;
        db->getExecParams("/config/gui", command, param == DataSet::NullDataSet ? nullptr : &param,
                          perm, listener, cls);
        EXPECT_EQ(perm, CMD_PERM_CHANGE) << command;
        EXPECT_EQ(listener, &controller) << command;
        EXPECT_EQ(cls, "GuiSettings");
    }
}

TEST_F(GuiConfigTest, OneLanguageEventPerChange) {
    GuiConfigController controller(db);
    EventRecorder recorder;
    start();
    ASSERT_TRUE(commitSet("/config/gui/language", DataSet("fr")));
    ASSERT_TRUE(commitSet("/config/gui/language", DataSet("de")));
    ASSERT_TRUE(commitSet("/config/agent/setupWizardStatus", DataSet("welcome")));
    // The wizard status adds no event, so index 0 is the one from loading, 1 belongs to "fr" and 2
    // to "de".
    const std::vector<std::string> languages = recorder.of("languageChanged");
    ASSERT_EQ(languages.size(), 3u) << "one at loading, one per change";
    EXPECT_NE(languages[1].find("fr"), std::string::npos);
    EXPECT_NE(languages[2].find("de"), std::string::npos);
}
