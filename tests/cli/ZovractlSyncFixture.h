#pragma once
// The real agent on the test portal driven by zovractl as a person drives
// it: signed in from the command line, sync switched on with its Cumulo
// folder in place.
#include "tests/agent/SyncAgentFixture.h"
#include "tests/cli/ZovractlRunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace syncagent {

class ZovractlSyncFixture : public SyncAgentFixture {
protected:
    ZovractlResult zovractl(const std::vector<std::string>& args) { return runZovractl(args, agent->socketPath()); }

    void signIn() {
        ASSERT_NO_FATAL_FAILURE(startAgent({{"ZOVRA_SYNC_CACHE_ROOT", cache}}));
        signInMark = sPortal->mark();
        const ZovractlResult signin = zovractl({"signin", "-u", "carol", "-p", "carol password", AgentPortal::kName});
        ASSERT_EQ(0, signin.exit) << signin.out << signin.err << agent->output();
        ASSERT_TRUE(eventually([&] {
            return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
        })) << agent->output();
    }
    void switchSyncOn() {
        const ZovractlResult on = zovractl({"sync-unsuspend"});
        ASSERT_EQ(0, on.exit) << on.out << on.err;
        const std::string cumulo = agent->path("Cumulo");
        ASSERT_TRUE(eventually([&] { return apiGet(client, "/config/cloudsync/path").value("") == cumulo; }))
            << agent->output();
    }
};

}  // namespace syncagent
