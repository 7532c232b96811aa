// Start-up of zovra-agent: from exec to the first answered request on its
// local socket, with a configuration of a few thousand objects. The schema
// copy gains a list of plain objects so db.xml can hold as many as asked.
#include "bench/BenchSourceDir.h"
#include "tests/support/AgentProcess.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

void prepareConfiguration(agenttest::AgentProcess& agent, int objects) {
    std::string schema = agenttest::slurp(agent.path("etc/schema.xml"));
    const std::string engines = "    <!-- The engines: one field of the root class each -->";
    schema.replace(schema.find(engines), 0,
                   "    <class id=\"BenchItem\"><field id=\"name\" type=\"str\"/>"
                   "<field id=\"value\" type=\"int\"/></class>\n");
    const std::string config = "<class id=\"Config\">";
    schema.insert(schema.find(config) + config.size(),
                  "<field id=\"benchItems\" type=\"BenchItem[]\" primaryKey=\"name\" mandatory=\"false\"/>");
    std::ofstream(agent.path("etc/schema.xml")) << schema;

    std::string items = "<att id=\"benchItems\"><list>";
    for (int i = 0; i < objects; ++i)
        items += "<obj class=\"BenchItem\"><att id=\"name\"><val>item" + std::to_string(i) +
                 "</val></att><att id=\"value\"><val>" + std::to_string(i) + "</val></att></obj>";
    items += "</list></att>";
    std::string defaults = agenttest::slurp(agent.path("etc/db-defaults.xml"));
    const std::string root = "<obj class=\"Config\">";
    defaults.insert(defaults.find(root) + root.size(), items);
    std::ofstream(agent.path("etc/db-defaults.xml")) << defaults;
}

void BM_AgentStartUpToFirstAnswer(benchmark::State& state) {
    // The agent's layout copies the shipped files from there.
    setenv("ZOVRA_SOURCE_DIR", benchSourceDir().c_str(), 0);
    TempDir temp;
    agenttest::AgentProcess agent(temp);
    prepareConfiguration(agent, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        agent.start();
        AAPITestClient client;
        if (!agent.connect(client) || agenttest::apiGet(client, "/config/agent") == DataSet::NullDataSet) {
            state.SkipWithError("the agent did not answer");
            break;
        }
        state.PauseTiming();
        client.disconnect();
        agent.terminate();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AgentStartUpToFirstAnswer)->Arg(0)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
