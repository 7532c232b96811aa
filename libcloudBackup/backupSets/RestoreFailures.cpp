/*
 * Groups the entries a restore left out by the system text of their cause and words the result.
 * count() puts a failure under the text reasonOf finds; text() then lists these groups and derives
 * the files without a reason from the caller's total, as those are not stored in mCounts.
 */
#include "libcloudBackup/backupSets/RestoreFailures.h"

#include "common/Exception.h"
#include "common/MsgCode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Above the highest errno Linux defines.
constexpr int kLastErrno = 200;

// The errno whose system text a failure's last line is, or 0: the file
// layers throw the call's strerror as the exception's detail.
int errnoOfLastLine(const std::string& fullText) {
    // Text without a line break holds no detail to look up. "Cannot write\nNo space left on
    // device" gives ENOSPC, as its last line equals the strerror text exactly.
    const size_t newline = fullText.rfind('\n');
    if (newline == std::string::npos) return 0;
    const std::string last = fullText.substr(newline + 1);
    for (int error = 1; error < kLastErrno; ++error)
        if (last == std::strerror(error)) return error;
    return 0;
}

// "1 file", "2 files": a count with its noun.
std::string counted(int count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

std::string RestoreFailures::filesText(int count) { return counted(count, "file"); }

std::string RestoreFailures::foldersText(int count) { return counted(count, "folder"); }

std::string RestoreFailures::entriesText(const Entries& entries) {
    // With both counts 0 this gives "0 files".
    if (entries.folders == 0) return filesText(entries.files);
    if (entries.files == 0) return foldersText(entries.folders);
    return filesText(entries.files) + " and " + foldersText(entries.folders);
}

std::string RestoreFailures::reasonOf(const Exception& failure) {
    const MsgException* coded = dynamic_cast<const MsgException*>(&failure);
    // Worded like the errno case, so that full-disk failures of both kinds fall under one key.
    if (coded && toMsgCode(coded->getCode()) == MsgCode::NoDiskSpace) return std::strerror(ENOSPC);
    const int error = errnoOfLastLine(failure.getFullText());
    return error != 0 ? std::strerror(error) : std::string();
}

void RestoreFailures::count(const Exception& failure, Entry entry) {
    const std::string reason = reasonOf(failure);
    if (entry == Entry::Folder)
        ++mCounts[reason].folders;
    else if (!reason.empty())
        ++mCounts[reason].files;
}

std::string RestoreFailures::text(int notRestored) const {
    std::vector<std::pair<std::string, Entries>> reasons;
    Entries others;
    for (const auto& [reason, entries] : mCounts) {
        if (reason.empty())
            others.folders = entries.folders;
        else
            reasons.emplace_back(reason, entries);
    }
    const auto total = [](const Entries& entries) { return entries.files + entries.folders; };
    // Stable, so reasons with equal totals keep the sorted order of the map.
    std::stable_sort(reasons.begin(), reasons.end(),
                     [&](const auto& a, const auto& b) { return total(a.second) > total(b.second); });
    std::string text;
    int named = 0;
    for (const auto& [reason, entries] : reasons) {
        text += (text.empty() ? "" : "; ") + reason + ": " + entriesText(entries) + " not restored";
        named += total(entries);
    }
    // With notRestored 6, a reason holding 3 files and 1 folder, and 1 folder without a reason,
    // this is 6 - 4 - 1 = 1 file; max keeps the result from going negative when the total is
    // smaller than the counts.
    others.files = std::max(0, notRestored - named - others.folders);
    if (named == 0) return entriesText(others) + " not restored";
    if (total(others) > 0) text += "; " + entriesText(others) + " not restored for other reasons";
    return text;
}
