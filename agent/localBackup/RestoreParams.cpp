/*
 * Reads a restore request into RestoreParams, treating a member that is absent the same as one
 * that is null, so each has a single fallback.
 */
#include "agent/localBackup/RestoreParams.h"

namespace {

DataSet member(const DataSet& request, const char* name) {
    return request.isExist(name) ? request.get(name) : DataSet::NullDataSet;
}

}  // namespace

RestoreParams RestoreParams::fromDataSet(DataSet request) {
    RestoreParams params;
    params.mDirectoryTree = member(request, "directoryTree");
    DataSet repository = member(request, "pathToRepository");
    if (repository != DataSet::NullDataSet) params.mPathToRepository = repository.value("");
    DataSet root = member(request, "restoreRootFolder");
    std::string folder = root != DataSet::NullDataSet ? root.value("/") : "/";
    // Only the whole element "root" stands for the file-system root; a
    // folder named "rootfiles" keeps its name.
    if (folder.compare(0, 5, "/root") == 0 && (folder.size() == 5 || folder[5] == '/')) folder.erase(0, 5);
    // "/root/home/docs" has become "/home/docs" here; a bare "/root" has become empty and turns
    // into "/".
    params.mRestoreRootFolder = folder.empty() ? "/" : folder;
    DataSet reboot = member(request, "automaticReboot");
    // Kept apart from the value so that a caller can tell an explicit false from a request that
    // did not say.
    params.mAutomaticRebootGiven = reboot != DataSet::NullDataSet;
    if (params.mAutomaticRebootGiven) params.mAutomaticReboot = reboot.boolValue(false);
    DataSet whole = member(request, "wholeFiles");
    params.mWholeFiles = whole != DataSet::NullDataSet && whole.boolValue(false);
    return params;
}
