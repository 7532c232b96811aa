#pragma once
// The application steps of one backup: starts a run of every application,
// steps them through pre-backup and post-backup, polls them and turns the
// first failed step into a text and an event-log record (50016 pre-backup,
// 50017 post-backup). Main thread only; owns its runs, borrows the
// applications for its life.
#include "agent/localBackup/NonVSSApp.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class NonVSSAppController {
public:
    enum E_Purpose { Backup = 0, Restore = 1, Listing = 2 };

    // changed: called on the main loop when a run's step ends, so the owner
    // checks the status at once instead of at its next poll.
    explicit NonVSSAppController(std::function<void()> changed = {}) : mChanged(std::move(changed)) {}

    void start(int purpose, const std::vector<NonVSSApp*>& apps, DataSet selection,
               const std::vector<BackupStorageIface::Volume>& volumes, const std::string& restoreText);
    void preSnapshot();
    void postBackup();
    void abort();
    void checkStatus(bool stopOnError, bool isPreBackup, bool& allDone, bool& failed, int& percent,
                     std::string& message);

    // Whether an application runs for this selection; appSelection gets its
    // own node (removed from selection) or null.
    static bool extractNonVssApp(DataSet selection, NonVSSApp& app, DataSet& appSelection);

private:
    struct Run {
        std::string name;
        std::string displayName;
        bool useErrorMessages;
        std::unique_ptr<NonVSSApp::NonVssAppInstance> instance;
        std::vector<BackupStorageIface::Volume> volumes;
        bool finished = true;
    };
    std::function<void()> mChanged;
    std::vector<Run> mRuns;
};
