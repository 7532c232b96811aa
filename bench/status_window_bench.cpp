// The status window's refresh after every status poll, with the tray's
// style sheet: the backup page refilled from an unchanged report (which
// must restyle nothing after the first fill), the same page from two
// reports that alternate every property, and beside them the model taking
// the poll answer itself. Compare the refresh figures with the poll's; the
// "restyles" counter is the style changes per refresh.
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/WYXDialog.h"
#include "bench/BenchSourceDir.h"
#include "common/Dlog.h"
#include "common/Paths.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QTranslator>

#include <memory>
#include <utility>
#include <vector>

namespace {

using Values = std::vector<std::pair<QString, QString>>;

// Builds the XML a status poll would bring. Only the values are escaped, so names must be plain
// text. Both go into one arg call, so a "%1" inside a value is not taken for a placeholder.
QString report(const Values& values) {
    QString xml = "<obj class=\"UIStatusReport\">";
    for (const auto& value : values)
        xml += QString("<att id=\"%1\"><val>%2</val></att>").arg(value.first, value.second.toHtmlEscaped());
    return xml + "</obj>";
}

const Values kSyncing = {{"connected", "Connected"},     {"serverType", "portal"},
                         {"serverReady", "true"},        {"SetupWizardStatus", "finished"},
                         {"CloudBackupService", "OK"},   {"CloudSyncMode", "enabled"},
                         {"taskStatus", "Warning"},      {"taskResultMsg", "2 files skipped"},
                         {"lastRunSeconds", "7200"},     {"BMtaskStatus", "completed"},
                         {"BMtaskDescription", "done"},  {"BMlastRunSeconds", "86400"},
                         {"nextRunSeconds", "3600"},     {"CloudSyncServiceStatusId", "Syncing"},
                         {"CloudSyncServiceStatusUploadingFiles", "1"},
                         {"CloudSyncServiceStatusUploadingFileName", "a.docx"},
                         {"cloudFolderUpSpeed", "1536"}};

// Keeps the connection, server type and wizard values of kSyncing, so the window stays in the same
// general state. The sync mode, task result and sync status differ, "suspended" is added, and the
// upload values and next run are left out.
const Values kFailing = {{"connected", "Connected"},     {"serverType", "portal"},
                         {"serverReady", "true"},        {"SetupWizardStatus", "finished"},
                         {"CloudBackupService", "OK"},   {"CloudSyncMode", "disabled"},
                         {"taskStatus", "TransientError"}, {"taskResultMsg", "disk full"},
                         {"lastRunSeconds", "60"},       {"BMtaskStatus", "completed"},
                         {"suspended", "true"},          {"CloudSyncServiceStatusId", "NoDiskSpace"}};

// Counts the style changes of every widget.
class RestyleCounter : public QObject {
public:
    // Installed on the application, it sees the events of every widget. Returning false lets each
    // event go on to its receiver; true would swallow it.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::StyleChange) ++count;
        return false;
    }
    // Never reset; the benchmarks subtract the count they read before their loop.
    long count = 0;
};

class Setting {
public:
    Setting() {
        gDLevel = DLOG_ERROR;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // No agent listens and no event loop runs: the model's own polls
        // stay queued while the benchmark feeds it.
        Paths::setOverride(PathId::ApiSocket, mTemp / "no-agent");
        Paths::setOverride(PathId::InstallDir, mTemp / "install");
        // QApplication holds on to argc and argv, so they are static and outlive the constructor.
        static int argc = 1;
        static char name[] = "status_window_bench";
        static char* argv[] = {name, nullptr};
        mApp = std::make_unique<QApplication>(argc, argv);
        // Without the translation file the run goes on with the texts in the source.
        if (mTranslator.load(QString::fromStdString(builtPath(ZOVRA_TRAY_QM)))) QCoreApplication::installTranslator(&mTranslator);
        QFile css(QString::fromStdString(benchSourceDir()) + "/res/css/main.css");
        if (css.open(QIODevice::ReadOnly)) mApp->setStyleSheet(QString::fromUtf8(css.readAll()));
        model = std::make_unique<serviceControler>(false, false);
        model->isAdmin = true;
        mountDrives = std::make_unique<MountDrives>(model.get(), &mSettings);
        window = std::make_unique<WYXDialog>(nullptr, model.get(), mountDrives.get());
        window->show();
        // Installed last, so the style changes of building and first showing the window are not
        // counted.
        mApp->installEventFilter(&restyles);
    }
    // Does what a successful poll leads to: the model takes the report, then the window redraws
    // from the model.
    void fill(const QString& xml) {
        model->updateWyxInfoResponse(true, 0, xml);
        // Set after the model has taken the answer, so refresh() finds the connected state
        // whatever the update left there.
        model->currentState = serviceControler::wyxStatConnected;
        window->refresh();
    }

private:
    // Before the windows, so they go first.
    TempDir mTemp;
    SettingsCache mSettings;
    std::unique_ptr<QApplication> mApp;
    QTranslator mTranslator;

public:
    RestyleCounter restyles;
    std::unique_ptr<serviceControler> model;
    std::unique_ptr<MountDrives> mountDrives;
    // Holds plain pointers to the model and to mountDrives, so it is declared after them and
    // destroyed before them.
    std::unique_ptr<WYXDialog> window;
};

// One window serves all the benchmarks here, so each starts with the report the last one left.
Setting& setting() {
    static Setting instance;
    return instance;
}

void BM_RefreshUnchangedReport(benchmark::State& state) {
    Setting& s = setting();
    s.fill(report(kSyncing));
    // Read after the fill, so the style changes of the first fill stay out of the figure. The loop
    // then only refreshes and does not feed the model again.
    const long before = s.restyles.count;
    for (auto _ : state) s.window->refresh();
    state.counters["refreshes"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    // An average per refresh: 50 style changes over 100 refreshes give 0.5.
    state.counters["restyles"] = static_cast<double>(s.restyles.count - before) / state.iterations();
}
BENCHMARK(BM_RefreshUnchangedReport);

// Times the whole fill, so the model's share is included; BM_ModelTakesThePoll gives that share
// for the syncing report alone.
void BM_RefreshAlternatingReports(benchmark::State& state) {
    Setting& s = setting();
    const QString reports[] = {report(kSyncing), report(kFailing)};
    // No fill comes before this, so the first round is counted against whatever the window showed
    // last.
    const long before = s.restyles.count;
    int i = 0;
    // Even rounds take kSyncing and odd ones kFailing, so from the second round on each fill meets
    // the other report's values.
    for (auto _ : state) s.fill(reports[i++ % 2]);
    state.counters["refreshes"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["restyles"] = static_cast<double>(s.restyles.count - before) / state.iterations();
}
BENCHMARK(BM_RefreshAlternatingReports);

// The poll answer alone, without the window.
void BM_ModelTakesThePoll(benchmark::State& state) {
    Setting& s = setting();
    const QString xml = report(kSyncing);
    // The same call with the same arguments as in fill(), but with no refresh after it. The text
    // is built before the loop, so making the XML is not timed.
    for (auto _ : state) s.model->updateWyxInfoResponse(true, 0, xml);
    state.counters["polls"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelTakesThePoll);

}  // namespace
