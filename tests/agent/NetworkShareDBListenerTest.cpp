// The network-share switch follows the setting of the server type in force.
#include "common/INetworkSharesHandler.h"
#include "libagent/NetworkShareDBListener.h"
#include "tests/agent/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Keeps the calls in order, repeats included, so a test can check both how many came and which
// value came last.
class RecordingShares : public INetworkSharesHandler {
public:
    void setExcludeNetworkShares(bool exclude) override { calls.push_back(exclude); }
    std::vector<bool> calls;
};

DataSet serverType(const char* name) {
    DataSet value(DataSet::OBJ);
    value.setAttribute("serverType", DataSet(name));
    return value;
}

class NetworkShareDBListenerTest : public agenttest::AgentDBFixture {};

TEST_F(NetworkShareDBListenerTest, TheSettingOfTheServerTypeInForceReachesTheHandler) {
    RecordingShares shares;
    NetworkShareDBListener listener(*db, shares);
    // Registered before start(), so the values applied by the load reach the handler too.
    listener.init();
    start();
    // The load applies the three paths once each; the switch stays off.
    EXPECT_EQ(shares.calls, std::vector<bool>(3, false));
    EXPECT_STREQ(listener.name(), "Network Mount Manager");

    // The steps build on each other, since values set for the type not in force are remembered.
    // Local true from the first step shows only when "NAS" comes into force in the fifth; cloud
    // true from the sixth changes nothing until "portal" returns in the last, where it outweighs
    // the local false just set.
    const struct {
        const char* path;
        DataSet value;
        bool inForce;
    } steps[] = {
        // No server type yet: the cloud setting applies.
        {NetworkShareDBListener::kLocalPath, DataSet(true), false},
        {NetworkShareDBListener::kCloudPath, DataSet(true), true},
        {NetworkShareDBListener::kServerTypePath, serverType("portal"), true},
        {NetworkShareDBListener::kCloudPath, DataSet(false), false},
        // Any other server type: the local setting applies.
        {NetworkShareDBListener::kServerTypePath, serverType("NAS"), true},
        {NetworkShareDBListener::kCloudPath, DataSet(true), true},
        {NetworkShareDBListener::kLocalPath, DataSet(false), false},
        {NetworkShareDBListener::kServerTypePath, serverType("portal"), true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        // Emptied per step, so the check below proves that this very commit called the handler,
        // even where the value stays the same as before.
        shares.calls.clear();
        ASSERT_TRUE(commitSet(step.path, step.value));
        ASSERT_FALSE(shares.calls.empty());
        // Only the last call counts here; how many a commit makes is left open.
        EXPECT_EQ(shares.calls.back(), step.inForce);
        EXPECT_EQ(listener.excludeNetworkShares(), step.inForce);
    }
}

TEST_F(NetworkShareDBListenerTest, DestroyedListenerHearsNothingMore) {
    RecordingShares shares;
    {
        // The inner scope destroys the listener while the database and the handler live on, so the
        // commit after it would reveal a registration left behind.
        NetworkShareDBListener listener(*db, shares);
        listener.init();
        start();
    }
    // Drops the calls made by the load, leaving only what comes after the destruction.
    shares.calls.clear();
    ASSERT_TRUE(commitSet(NetworkShareDBListener::kCloudPath, DataSet(true)));
    EXPECT_TRUE(shares.calls.empty());
}

}  // namespace
