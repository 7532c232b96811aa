/*
 * Splits a template path at its first slash and offers the first part to the logical file system
 * as a variable. When that part is recognised, the rest of the path is appended to the chosen
 * candidate; otherwise the whole path goes to the module's share lookup.
 */
#include "libcloudBackup/syncEngine/TemplatePathResolver.h"

#include "common/Dlog.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"

#include <algorithm>
#include <vector>

std::string TemplatePathResolver::resolve(const std::string& path, BackupFSHelper* fsHelper,
                                          SyncModuleServices* module, const std::string& userName) {
    // "$NAME/docs" gives "$NAME" and "/docs"; without a slash the tail is empty, and an absolute
    // path has an empty head.
    const size_t slash = path.find('/');
    const std::string head = path.substr(0, slash);
    const std::string tail = slash == std::string::npos ? "" : path.substr(slash);
    std::vector<std::string> candidates;
    if (fsHelper && fsHelper->resolveEnvVariable(head, candidates, userName, true)) {
        std::string result;
        auto chosen = std::find_if(candidates.begin(), candidates.end(), [&userName](const std::string& candidate) {
            return candidate.find(userName) != std::string::npos;
        });
        // A recognised variable without candidates leaves the result empty, and the share lookup
        // is not tried.
        if (chosen != candidates.end())
            result = *chosen + tail;
        else if (!candidates.empty())
            result = candidates.front() + tail;
        DlogFunc(DLOG_INFO, "Resolved path = %s\n", result.c_str());
        return result;
    }
    std::string full;
    std::string volume;
    if (!module->getShareFullPathAndVol(path, full, volume)) {
        DlogFunc(DLOG_WARNING, "Failed resolving share full path %s\n", path.c_str());
        return "";
    }
    return full;
}
