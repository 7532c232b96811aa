/*
 * Normalizes folder paths into map keys and resolves a path by comparing it with every entry in
 * one pass. insert, erase and find all build their keys with key(), so a final slash in the
 * argument makes no difference. Each entry keeps the case rule its key was made with, and find
 * compares it by that rule.
 */
#include "libcloudBackup/syncEngine/FolderPathMap.h"

#include "common/StringUtils.h"

std::string FolderPathMap::key(const std::string& path, bool caseInsensitive) {
    std::string result = StringUtils::toLowerIfRequired(path, !caseInsensitive);
    // The closing slash keeps /a/doc from matching /a/docs/x. An empty path stays empty.
    if (!result.empty() && result.back() != '/') result += '/';
    return result;
}

bool FolderPathMap::insert(const std::string& path, bool caseInsensitive, long long folderId) {
    return entries.emplace(key(path, caseInsensitive), Entry{caseInsensitive, folderId}).second;
}

void FolderPathMap::erase(const std::string& path) {
    for (bool caseInsensitive : {false, true}) {
        auto found = entries.find(key(path, caseInsensitive));
        // A lower-case path gives the same key in both rounds, so the flag decides which round may
        // erase the entry.
        if (found != entries.end() && found->second.caseInsensitive == caseInsensitive) entries.erase(found);
    }
}

bool FolderPathMap::find(const std::string& path, long long& folderId, bool* inside) const {
    const std::string exact = key(path, false);
    const std::string folded = key(path, true);
    const Entry* best = nullptr;
    size_t bestLength = 0;
    const Entry* below = nullptr;
    for (const auto& item : entries) {
        // Folded keys need the folded path: /Data/X finds the key /data/ only that way.
        const std::string& probe = item.second.caseInsensitive ? folded : exact;
        const std::string& k = item.first;
        if (probe.compare(0, k.size(), k) == 0) {
            if (!best || k.size() > bestLength) {
                best = &item.second;
                bestLength = k.size();
            }
        } else if (!below && k.compare(0, probe.size(), probe) == 0) {
            below = &item.second;
        }
    }
    // A folder lying inside the path counts only when none holds it.
    const Entry* found = best ? best : below;
    if (!found) return false;
    folderId = found->folderId;
    if (inside) *inside = !best;
    return true;
}
