#pragma once
// The status window on a state model fed by hand (TrayModelFixture), with
// the built pictures in its install folder and the tray's mount controller
// answering from the test's flag.
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/windows/DelayedCall.h"
#include "UNIX_GUI/windows/WYXDialog.h"
#include "tests/UNIX_GUI/RecordingMount.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"

#include <QStackedWidget>

#include <memory>
#include <utility>
#include <vector>

// Holds every delayed call until the test runs it.
class HeldCalls {
public:
    HeldCalls() {
        DelayedCall::setStarter([this](int ms, QObject*, DelayedCall::Call call) { held.emplace_back(ms, call); });
    }
    ~HeldCalls() { DelayedCall::setStarter({}); }
    HeldCalls(const HeldCalls&) = delete;
    HeldCalls& operator=(const HeldCalls&) = delete;
    void runAll() {
        auto calls = std::move(held);
        held.clear();
        for (auto& call : calls) call.second();
    }
    std::vector<std::pair<int, DelayedCall::Call>> held;
};

class StatusWindowFixture : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));
        PlatformFactory::setMountDriveMaker(
            [this](MountOwner*) { return std::make_unique<RecordingMount>(&mountCalls); });
        mountDrives = std::make_unique<MountDrives>(model.get(), &settings);
        window = std::make_unique<WYXDialog>(nullptr, model.get(), mountDrives.get());
    }
    void TearDown() override {
        window.reset();
        mountDrives.reset();
        PlatformFactory::setMountDriveMaker({});
        TrayModelFixture::TearDown();
    }

    template <class W = QWidget>
    W* w(const char* name) const {
        W* found = window->findChild<W*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char* label) const { return w<QLabel>(label)->text(); }
    // A text shown through AgentUtils::setTextAndElide, before shortening.
    QString fullText(const char* label) const { return w<QLabel>(label)->property("orig_label").toString(); }
    QString page() const { return w<QStackedWidget>("stackedMain")->currentWidget()->objectName(); }
    // A report through the poll slot, then the overall state the test wants.
    void show(serviceControler::WYXStat state, const ReportValues& report) {
        // Each report stands alone: nothing is kept from the one before.
        model->params.clear();
        poll(report);
        model->currentState = state;
        window->refresh();
    }
    SettingsCache settings;
    MountCalls mountCalls;
    std::unique_ptr<MountDrives> mountDrives;
    std::unique_ptr<WYXDialog> window;
};
