#pragma once
// A state model fed by hand: its socket leads nowhere, so its own polls fail
// and stay queued while a test does not run the event loop; the tests pass
// status reports through the poll slot.
#include "UNIX_GUI/tray/serviceControler.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using ReportValues = std::vector<std::pair<QString, QString>>;

// A flat report as the agent writes it: values escaped.
inline QString statusReport(const ReportValues& values) {
    QString xml = "<obj class=\"UIStatusReport\">";
    for (const auto& value : values)
        xml += QString("<att id=\"%1\"><val>%2</val></att>").arg(value.first, value.second.toHtmlEscaped());
    return xml + "</obj>";
}

inline ReportValues withValues(ReportValues base, const ReportValues& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Reports that give the overall states the tasks look at.
inline const ReportValues kConnectedPortalReport = {
    {"connected", "Connected"}, {"serverType", "portal"}, {"SetupWizardStatus", "finished"},
    {"CloudSyncMode", "enabled"}, {"CloudSyncPath", "/home/ann/Cumulo"}};
inline const ReportValues kDisconnectedReport = {{"connected", "Disconnected"}, {"SetupWizardStatus", "finished"}};
inline const ReportValues kNotAttachedReport = {{"connected", "NotAttached"}};

class TrayModelFixture : public ::testing::Test {
protected:
    void SetUp() override { Paths::setOverride(PathId::ApiSocket, folders.dir() / "no-agent"); }
    void TearDown() override {
        model.reset();
        Paths::clearOverrides();
    }
    void poll(const ReportValues& values) { model->updateWyxInfoResponse(true, 0, statusReport(values)); }
    void pollFails() { model->updateWyxInfoResponse(false, -1, QString()); }
    // Ends the model's own connection, for tests whose code under test has a
    // connection of its own to an agent on the process-wide socket path: the
    // GUI session is process-wide, so the model's polls would otherwise take
    // it first (the other connection, finding one, never announces it to its
    // owner) or clear it with each failing connect.
    void stopModelConnection() {
        model->connectionThread.quit();
        model->connectionThread.wait();
    }

    TrayTestFolders folders;
    std::unique_ptr<serviceControler> model = std::make_unique<serviceControler>(false, false);
};
