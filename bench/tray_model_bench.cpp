// The tray's state model taking status poll answers: a 103-key report,
// plain and with every value full of entities, each answer stored, the
// states derived and the status objects updated; beside the data-set
// parser reading the same report. Compare the model's figure with the
// parser's, not the absolute numbers.
#include "UNIX_GUI/tray/serviceControler.h"
#include "common/Dlog.h"
#include "common/Paths.h"
#include "db/DataSet.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <memory>
#include <string>

namespace {

const char* const kNamedKeys[] = {"connected", "serverType", "serverReady", "taskStatus", "BMtaskStatus",
                                  "ActiveStatus", "suspended", "CloudSyncMode", "CloudSyncServiceStatusId",
                                  "SetupWizardStatus", "httpSrvPort"};
const char* const kNamedValues[] = {"Connected", "portal", "true", "idle", "idle", "running", "false",
                                    "enabled",   "Synced", "finished", "8080"};
const int kKeys = 103;

std::string report(bool entities) {
    DataSet data(DataSet::OBJ, "UIStatusReport");
    for (int i = 0; i < kKeys; ++i) {
        const bool named = i < static_cast<int>(sizeof kNamedKeys / sizeof *kNamedKeys);
        const std::string key = named ? kNamedKeys[i] : "statusKey" + std::to_string(i);
        std::string value = named ? kNamedValues[i] : "value of key " + std::to_string(i);
        if (entities && !named) value = "R&D <" + value + "> \"quoted\" & 'single'";
        data.set(key.c_str(), DataSet(value.c_str()));
    }
    return DataSet::toXML(data);
}

class Setting {
public:
    Setting() {
        gDLevel = DLOG_ERROR;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // No agent listens: the model's own polls fail on its thread, and
        // their answers stay queued, since no event loop runs here.
        Paths::setOverride(PathId::ApiSocket, mTemp / "no-agent");
        static int argc = 1;
        static char name[] = "tray_model_bench";
        static char* argv[] = {name, nullptr};
        mApp = std::make_unique<QApplication>(argc, argv);
        model = std::make_unique<serviceControler>(false, false);
        model->startupInfoReceived = true;
    }

    std::unique_ptr<serviceControler> model;

private:
    TempDir mTemp;
    std::unique_ptr<QApplication> mApp;
};

Setting& setting() {
    static Setting instance;
    return instance;
}

void BM_ModelPollAnswer(benchmark::State& state) {
    serviceControler& model = *setting().model;
    const QString text = QString::fromStdString(report(state.range(0) != 0));
    for (auto _ : state) model.updateWyxInfoResponse(true, 0, text);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_ModelPollAnswer)->Arg(0)->Arg(1)->ArgName("entities");

void BM_DataSetFromXml(benchmark::State& state) {
    const std::string text = report(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(DataSet::fromXML(text));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DataSetFromXml)->Arg(0)->Arg(1)->ArgName("entities");

}  // namespace
