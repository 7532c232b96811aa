/*
 * Drives a list of application runs through the phases of a backup: start() creates them,
 * preSnapshot() and postBackup() each open a step on every run, and checkStatus() is polled until
 * that step has ended. The finished flag of each run links these calls: opening a step clears it,
 * the poll that sees the step end sets it, and abort() and checkStatus() pass over runs that have
 * it set.
 */
#include "agent/localBackup/NonVSSAppController.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "libmodules/LogFuncs.h"

void NonVSSAppController::start(int purpose, const std::vector<NonVSSApp*>& apps, DataSet selection,
                                const std::vector<BackupStorageIface::Volume>& volumes,
                                const std::string& restoreText) {
    for (NonVSSApp* app : apps) {
        DataSet appSelection;
        // Only selectable applications can be left out by the selection; the others run every
        // time, with appSelection untouched.
        if (app->isSelectable() && !extractNonVssApp(selection, *app, appSelection)) continue;
        // A run begins as finished because no step is open yet: abort() before preSnapshot()
        // touches nothing.
        Run run{app->getName(), app->getDisplayName(), app->useErrorMessages(), nullptr, {}, true};
        if (purpose == Restore)
            run.instance = app->startRestore(appSelection, volumes, restoreText);
        else if (purpose == Listing)
            run.instance = app->startListing(appSelection, volumes);
        else
            run.instance = app->startBackup(appSelection, volumes);
        run.instance->onChange(mChanged);
        mRuns.push_back(std::move(run));
    }
}

void NonVSSAppController::preSnapshot() {
    for (Run& run : mRuns) {
        run.instance->preOp();
        run.finished = false;
    }
}

void NonVSSAppController::postBackup() {
    for (Run& run : mRuns) {
        run.instance->postOp();
        run.finished = false;
    }
}

void NonVSSAppController::abort() {
    for (Run& run : mRuns)
        if (!run.finished) run.instance->abort();
}

// Reports on the first unfinished run that is still busy or has failed; runs behind it are not
// queried in that call. allDone becomes true only when the loop gets through the whole list, so a
// failure returns with allDone false and failed true.
void NonVSSAppController::checkStatus(bool stopOnError, bool isPreBackup, bool& allDone, bool& failed, int& percent,
                                      std::string& message) {
    allDone = false;
    failed = false;
    message.clear();
    for (Run& run : mRuns) {
        if (run.finished) continue;
        int status = 0;
        std::string text;
        run.instance->queryStatus(status, text, percent);
        if (status == 7 || status == 1) {
            message = text;
            return;
        }
        // Set before the outcome is judged, so a failure is reported and logged once and the next
        // call moves on to the following run. Without stopOnError a failed step counts as ended
        // like a completed one.
        run.finished = true;
        if (status == 5 || !stopOnError) continue;
        failed = true;
        if (run.useErrorMessages && !text.empty())
            message = text;
        else if (isPreBackup)
            message = StringUtils::formatString(0, "Failed preparing '%s' for backup", run.displayName.c_str());
        else
            message = StringUtils::formatString(0, "Failed post-backup for '%s'", run.displayName.c_str());
        // The log gets the run's own text even when message carries the general wording.
        if (isPreBackup)
            LogPreBackupFailed(run.displayName, text, "");
        else
            LogPostBackupFailed(run.displayName, text, "");
        return;
    }
    allDone = true;
}

bool NonVSSAppController::extractNonVssApp(DataSet selection, NonVSSApp& app, DataSet& appSelection) {
    ZV_ASSERT(selection != DataSet::NullDataSet);
    if (selection == DataSet::NullDataSet) return false;
    if (selection.isExist("children") && selection.get("children") != DataSet::NullDataSet) {
        DataSet children = selection.get("children");
        for (auto it = children.begin(); !it.atEnd(); ++it) {
            DataSet child = *it;
            if (std::string(child.get("name").value("")) != app.getName()) continue;
            // Cloned before the node is taken out of the tree. The removal happens for an excluded
            // application too, and the return right after it means the iterator is not used again.
            appSelection = child.clone();
            bool included = child.get("isIncluded").boolValue(false);
            children.remove(it);
            return included;
        }
    }
    // An application without a node of its own inherits the choice of the selection's root: with
    // isIncluded true there, it runs with a null appSelection.
    appSelection = DataSet::NullDataSet;
    return selection.isExist("isIncluded") && selection.get("isIncluded").boolValue(false);
}
