// One status pass of the tray per poll answer: the state model takes the
// answer and the GUI controller runs its nine tasks, the last of which picks
// and refreshes the window and updates the icon, the menu and the
// notices. Beside it the model taking the same answer alone, and the icon,
// menu and dispatcher part of the pass on the real classes, counting what
// reaches the system icon: an unchanged pass passes nothing on. Compare the
// pass with the model's figure, not the absolute numbers.
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/tray/GuiController.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/NotificationDispatcher.h"
#include "UNIX_GUI/windows/WYXMenu.h"
#include "UNIX_GUI/windows/WYXTrayIcon.h"
#include "common/Dlog.h"
#include "common/Paths.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTranslator>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>

// The controller's state model, which the bench feeds by hand.
class GuiControllerProbe {
public:
    static serviceControler& model(GuiController& controller) { return controller.m_model; }
};

namespace {

// A connected portal device in state 12 with Cumulo in sync, as the agent
// reports it about once a second.
QString report(const std::string& folder) {
    const std::pair<const char*, std::string> values[] = {
        {"connected", "Connected"}, {"serverType", "portal"}, {"serverReady", "true"}, {"SetupWizardStatus", "finished"},
        {"CloudSyncMode", "enabled"}, {"CloudFolderService", "Enabled"}, {"CloudSyncPath", folder + "/Cumulo"},
        {"CloudSyncServiceStatusId", "Synced"}, {"taskStatus", "completed"}, {"productName", "Acme"},
        {"loginDevName", "portal.test"}, {"serviceVersion", "6.0.687"}, {"suspended", "false"},
        {"installDate", "1700000000"}, {"lastGoodRunSeconds", "1700000000"}};
    QString xml = "<obj class=\"UIStatusReport\">";
    for (const auto& value : values)
        xml += QString("<att id=\"%1\"><val>%2</val></att>")
                   .arg(value.first, QString::fromStdString(value.second).toHtmlEscaped());
    return xml + "</obj>";
}

class Setting {
public:
    Setting() {
        gDLevel = DLOG_ERROR;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The links, the port file and the logs go to the bench's folder.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
            mkdir((mTemp / name).c_str(), 0700);
            setenv(name, (mTemp / name).c_str(), 1);
        }
        mkdir((mTemp / "Cumulo").c_str(), 0700);
        // No agent listens: the controller's own requests fail and their
        // answers stay queued, since no event loop runs here.
        Paths::setOverride(PathId::ApiSocket, mTemp / "no-agent");
        static int argc = 1;
        static char name[] = "tray_pass_bench";
        static char* argv[] = {name, nullptr};
        mApp = std::make_unique<QApplication>(argc, argv);
        if (mTranslator.load(QString::fromStdString(builtPath(ZOVRA_TRAY_QM)))) QCoreApplication::installTranslator(&mTranslator);
        answer = report(mTemp.path());
    }

    QString answer;

private:
    TempDir mTemp;
    std::unique_ptr<QApplication> mApp;
    QTranslator mTranslator;
};

Setting& setting() {
    static Setting instance;
    return instance;
}

void BM_ModelTakesTheAnswer(benchmark::State& state) {
    serviceControler model(false, false);
    model.startupInfoReceived = true;
    const QString answer = setting().answer;
    for (auto _ : state) model.updateWyxInfoResponse(true, 0, answer);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModelTakesTheAnswer);

void BM_ControllerPass(benchmark::State& state) {
    const QString answer = setting().answer;
    GuiController controller(true);
    serviceControler& model = GuiControllerProbe::model(controller);
    model.startupInfoReceived = true;
    // The first pass sets the links and the icon up.
    model.updateWyxInfoResponse(true, 0, answer);
    for (auto _ : state) model.updateWyxInfoResponse(true, 0, answer);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControllerPass);

class CountingTrayIcon : public WYXTrayIcon {
public:
    using WYXTrayIcon::WYXTrayIcon;
    int iconSets = 0;
    int toolTipSets = 0;

protected:
    void applyIcon(const QIcon& icon) override {
        ++iconSets;
        WYXTrayIcon::applyIcon(icon);
    }
    void applyToolTip(const QString& tip) override {
        ++toolTipSets;
        WYXTrayIcon::applyToolTip(tip);
    }
};

void BM_IconMenuAndNoticesOfAnUnchangedPass(benchmark::State& state) {
    serviceControler model(false, false);
    model.startupInfoReceived = true;
    model.updateWyxInfoResponse(true, 0, setting().answer);
    SettingsCache settings;
    MountDrives drives(&model, &settings);
    CountingTrayIcon icon(nullptr, &settings, &drives);
    WYXMenu menu(nullptr);
    NotificationDispatcher dispatcher(&model);
    const int current = model.currentState;
    icon.update(current, model);
    menu.update(current, model);
    dispatcher.update(model, false);
    icon.iconSets = icon.toolTipSets = 0;
    for (auto _ : state) {
        icon.update(current, model);
        menu.update(current, model);
        dispatcher.update(model, false);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["iconSets"] = icon.iconSets;
    state.counters["toolTipSets"] = icon.toolTipSets;
    if (icon.iconSets != 0 || icon.toolTipSets != 0) state.SkipWithError("an unchanged pass reached the system icon");
}
BENCHMARK(BM_IconMenuAndNoticesOfAnUnchangedPass);

}  // namespace
