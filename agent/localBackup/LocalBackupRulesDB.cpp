/*
 * Keeps the backup selection as a tree of rules in the configuration database, changes it on
 * request and answers from it how a path is selected. UpdateRulesDB() turns the request's paths
 * into rules, reads the tree, lets AddNewRule() edit it in memory and stores it whole through
 * writeTree(). A node's isIncluded holds for everything below it that has no node of its own,
 * which is why GetFileStatus() can stop at the deepest node it finds. OptimizeDB() is a separate
 * step that removes nodes repeating what their parent says, once an update has set mNeedsOptimize.
 */
#include "agent/localBackup/LocalBackupRulesDB.h"

#include "agent/localBackup/FileTypesFilters.h"
#include "agent/localBackup/LocalBackupSettings.h"
#include "agent/localBackup/SelectionPath.h"
#include "agent/reports/StatusReport.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Schema.h"

#include <algorithm>

namespace {

bool isNull(const DataSet& d) { return d == DataSet::NullDataSet; }

// Null stands for both a null node and a missing member, so results of read() can be passed in
// unchecked.
DataSet member(const DataSet& node, const char* name) {
    return !isNull(node) && node.isExist(name) ? node.get(name) : DataSet::NullDataSet;
}

// A node without the flag counts as excluded.
bool included(const DataSet& node) {
    DataSet value = member(node, "isIncluded");
    return !isNull(value) && value.boolValue(false);
}

bool hasChildren(const DataSet& node) { return !isNull(member(node, "children")); }

DataSet answer(const char* status, const std::string& alert) {
    DataSet out(DataSet::OBJ);
    out.setAttribute("status", DataSet(status));
    out.setAttribute("alert", DataSet(alert.c_str()));
    return out;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
}

// Only the list's entries are lowered here; extension must already be in lower case or nothing
// matches.
bool listHolds(const DataSet& list, const std::string& extension) {
    for (auto it = list.begin(); !it.atEnd(); ++it)
        if (lower((*it).value("")) == extension) return true;
    return false;
}

// The configuration value at path, or null when it does not exist.
DataSet read(DB* db, const std::string& path) {
    // A failed read and a missing path look the same to the callers: both give null.
    try {
        return db->get(path, nullptr, true, false);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}

// A member's text, "" when the source or the member is missing.
std::string valueOf(DataSet data, const std::string& key) {
    return isNull(data) ? std::string() : GetDataSetValue(data, key);
}

// path is folder or below it; "/a/Sync" holds "/a/Sync/f", not "/a/Synced".
bool insideFolder(const std::string& path, std::string folder) {
    // An empty folder holds nothing; GetFileStatus() relies on this while no sync folder is known.
    if (folder.empty()) return false;
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (path.compare(0, folder.size(), folder) != 0) return false;
    // The last test is for the root folder: with "/" and "/a", the character at index 1 is "a",
    // not a slash.
    return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

}  // namespace

// Exclusion is checked first and wins. "photo.JPG" is looked up as "jpg": refused when the
// excluded types hold it, otherwise accepted if there are no matching types or they hold it. A
// path without a dot passes.
bool FileMatchFileFilters(const std::string& path) {
    std::vector<std::string> pieces;
    StringUtils::tokenize(path, pieces, ".");
    if (pieces.size() < 2) return true;
    const std::string extension = lower(pieces.back());
    DataSet excluded = GetFileTypesFilters(1);
    if (!isNull(excluded) && listHolds(excluded, extension)) return false;
    DataSet matching = GetFileTypesFilters(0);
    return isNull(matching) || listHolds(matching, extension);
}

// Appends to out: "jpg" and "png" give "*.jpg,*.png". Null adds nothing.
void FormatFileTypeStr(DataSet extensions, std::string& out) {
    if (isNull(extensions)) return;
    bool first = true;
    for (auto it = extensions.begin(); !it.atEnd(); ++it) {
        if (!first) out += ",";
        out += std::string("*.") + (*it).value("");
        first = false;
    }
}

// Rules separate their names with backslashes, unlike the physical paths.
void LocalBackupRulesDB::BreakPathToFileEntries(const std::string& rulePath, std::vector<std::string>& names) {
    names.clear();
    StringUtils::tokenize(rulePath, names, "\\");
}

DataSet LocalBackupRulesDB::readTree() {
    return read(mSettings.db(), mSettings.rulesRootPath() + mSettings.rulesTreePath());
}

// A refused commit and an exception are both logged and returned as false, so callers need no
// handler of their own.
bool LocalBackupRulesDB::writeTree(DataSet tree) {
    DB* db = mSettings.db();
    try {
        std::unique_ptr<DBTransaction> tx = db->startTransaction("");
        db->set(mSettings.rulesRootPath() + mSettings.rulesTreePath(), tree, tx.get(), true, false);
        if (!db->commit(tx.get())) {
            DlogFunc(DLOG_ERROR, "BackupRules: the rules tree was refused");
            return false;
        }
        return true;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "BackupRules: %s", e.what());
        return false;
    }
}

DataSet LocalBackupRulesDB::UpdateRulesDB(const std::string& methodName, DataSet request) {
    if (!isAllowSelfConf()) return answer("FAIL", "You are not allowed to change the backup settings");
    // Every path is checked before any rule changes: a refused request
    // leaves the selection as it was.
    const std::vector<std::string> files = rulePaths(member(request, "files"), methodName == "add");
    const std::vector<std::string> folders = rulePaths(member(request, "folders"), methodName == "add");
    mFilteredOut = false;
    mNeedsOptimize = true;
    // Every method name other than "add" excludes.
    const int baseFlags = methodName == "add" ? kInclude : kExclude;
    DataSet tree = readTree();
    if (isNull(tree)) {
        DlogFunc(DLOG_ERROR, "BackupRules Could not find the root of includeSets");
        return answer("FAIL", "Could not find root set");
    }
    // Files go first, so a folder in the same request has the last word: updating an existing
    // folder node drops the rules below it, including those just added.
    for (const std::string& file : files) AddNewRule(tree, file, baseFlags | kFile, true);
    for (const std::string& folder : folders) AddNewRule(tree, folder, baseFlags | kFolder, false);
    if (!writeTree(tree)) return answer("FAIL", "Could not complete the operation");
    std::string alert;
    // A file kept out by the type filters does not fail the request. The other rules are stored,
    // and the answer is "OK" with an alert naming the types.
    if (mFilteredOut) {
        DataSet matching = GetFileTypesFilters(0);
        std::string types;
        if (!isNull(matching)) {
            FormatFileTypeStr(matching, types);
            alert = "Only files matching the backup settings (" + types + ") will be synchronized.";
        } else {
            FormatFileTypeStr(GetFileTypesFilters(1), types);
            alert = "Some of the files you choose are excluded by the backup settings (" + types +
                    "). Those files will not be synchronized.";
        }
        mFilteredOut = false;
    }
    return answer("OK", alert);
}

std::vector<std::string> LocalBackupRulesDB::rulePaths(DataSet paths, bool mustExist) const {
    std::vector<std::string> rules;
    if (isNull(paths)) return rules;
    const std::string storage = Paths::get(PathId::StorageDir);
    for (auto it = paths.begin(); !it.atEnd(); ++it)
        rules.push_back(SelectionPath::toRule((*it).value(""), storage, mSettings.serverMode() == 2, mustExist));
    return rules;
}

// Walks down from root one name at a time, creating what is missing. Nodes already on the way keep
// their flag; only the node of the last name takes the one requested. Returns -1 when the file is
// filtered out or a node could not be added.
int LocalBackupRulesDB::AddNewRule(DataSet root, const std::string& rulePath, int flags, bool isFile) {
    if ((flags & kInclude) && isFile && !FileMatchFileFilters(rulePath)) {
        mFilteredOut = true;
        return -1;
    }
    std::vector<std::string> names;
    BreakPathToFileEntries(rulePath, names);
    DataSet current = root;
    for (size_t i = 0; i < names.size(); ++i) {
        const bool isLast = i + 1 == names.size();
        DataSet child = ChildExists(current, names[i]);
        if (isNull(child)) {
            AddNewChildNode(current, names[i], isLast, flags);
            // AddNewChildNode() logs a failed add without reporting it, so a second lookup tells
            // whether the node is there.
            child = ChildExists(current, names[i]);
            if (isNull(child)) return -1;
        } else if (isLast) {
            UpdateNode(child, flags, true);
        }
        current = child;
    }
    return 0;
}

// Names are compared exactly, including case.
DataSet LocalBackupRulesDB::ChildExists(DataSet node, const std::string& name) {
    DataSet children = member(node, "children");
    if (isNull(children)) return DataSet::NullDataSet;
    for (auto it = children.begin(); !it.atEnd(); ++it)
        if (std::string((*it).get("name").value("")) == name) return *it;
    return DataSet::NullDataSet;
}

void LocalBackupRulesDB::AddNewChildNode(DataSet parent, const std::string& name, bool isLast, int flags) {
    // Only the last name can be a file; everything before it has to be a folder.
    const bool file = isLast && (flags & kFile);
    DataSet node(DataSet::OBJ, file ? "FileEntry" : "DirEntry");
    node.setAttribute("name", DataSet(name.c_str()));
    // A folder created on the way takes its parent's flag, so it changes nothing by itself. Adding
    // "Docs\Work\a.txt" below an excluded "Docs" creates "Work" as excluded and only "a.txt" as
    // included.
    node.setAttribute("isIncluded", DataSet(isLast ? (flags & kInclude) != 0 : included(parent)));
    if (!file) node.setAttribute("children", DataSet::NullDataSet);
    // A folder starts with null children; its list is created with the first child.
    if (!hasChildren(parent)) parent.setAttribute("children", DataSet(DataSet::LIST, "name", nullptr, true));
    try {
        parent.get("children").add(node);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "BackupRules: %s", e.what());
    }
}

void LocalBackupRulesDB::UpdateNode(DataSet node, int flags, bool dropChildren) {
    const bool include = (flags & kInclude) != 0;
    if (included(node) != include) node.setAttribute("isIncluded", DataSet(include));
    // A rule for a whole folder replaces the finer rules below it. File entries carry no children,
    // so they are left alone.
    if (dropChildren && std::string(node.getClass() ? node.getClass() : "") != "FileEntry")
        node.setAttribute("children", DataSet::NullDataSet);
}

// Tells whether node is redundant, meaning it has the same flag as its parent and no differing
// rule below; the caller does the removing. Children go first: under an included "Docs", an
// included "Work" holding only an included "a.txt" loses that child, is then empty and can go too.
// An excluded "a.txt" stays and keeps "Work" in place.
bool LocalBackupRulesDB::CanPruneChild(DataSet node, bool nodeIncluded, bool parentIncluded) {
    if (!hasChildren(node)) return nodeIncluded == parentIncluded;
    DataSet children = node.get("children");
    for (auto it = children.begin(); !it.atEnd();) {
        DataSet child = *it;
        // remove() yields the iterator to continue from, so the loop advances by itself only when
        // the child stays.
        if (CanPruneChild(child, included(child), nodeIncluded))
            it = children.remove(it);
        else
            ++it;
    }
    return children.isEmptyList() && nodeIncluded == parentIncluded;
}

void LocalBackupRulesDB::OptimizeDB() {
    if (!mNeedsOptimize) return;
    mNeedsOptimize = false;
    DataSet tree = readTree();
    if (isNull(tree)) return;
    // The result is ignored because the root itself is never removed; the parent flag passed here
    // therefore has no effect on the tree.
    CanPruneChild(tree, included(tree), true);
    writeTree(tree);
}

// Changes are forbidden only by a stored setting that reads as false. Without a remote settings
// path, or without the value, they are allowed.
bool LocalBackupRulesDB::isAllowSelfConf() {
    if (mSettings.remoteSettingsPath().empty()) return true;
    DataSet value = member(read(mSettings.db(), mSettings.remoteSettingsPath()), "allowSelfConfiguration");
    return isNull(value) || value.boolValue(true);
}

// The icon number is 1 for an included path, 2 for an excluded folder that has rules of its own
// below it, and 0 otherwise, also when the request has no path.
DataSet LocalBackupRulesDB::GetFileStatus(DataSet request) {
    DataSet out(DataSet::OBJ);
    int n = 0;
    DataSet pathValue = member(request, "path");
    if (!isNull(pathValue)) {
        const std::string path = pathValue.value("");
        // The sync folder is looked up only while none is known; once found, it is reused without
        // reading the configuration again.
        if (mCloudSyncPath.empty()) {
            DataSet mode = read(mSettings.db(), "/config/cloudsync/mode");
            std::string modeText = isNull(mode) ? "disabled" : mode.value("disabled");
            DataSet syncPath = read(mSettings.db(), "/config/cloudsync/path");
            if (enumOrdinal("EnableDisable", modeText) == 1 && !isNull(syncPath)) mCloudSyncPath = syncPath.value("");
        }
        std::vector<std::string> names;
        BreakPathToFileEntries(path, names);
        // The sync folder is a path with slashes, so "home\docs\f" is rebuilt as "/home/docs/f"
        // before the two are compared.
        std::string rebuilt = "/";
        for (size_t i = 0; i < names.size(); ++i) rebuilt += (i ? "/" : "") + names[i];
        DataSet tree;
        if (!mSettings.hasBackupService() || !FileMatchFileFilters(path)) {
            n = 0;
        } else if (insideFolder(rebuilt, mCloudSyncPath)) {
            n = 0;
        } else if (!isNull(tree = readTree())) {
            // The walk stops at the deepest node that exists, and its flag applies to the path.
            // With "Docs" included and nothing below it, "Docs\Work\a.txt" ends at "Docs" and
            // gives 1.
            DataSet node = tree;
            bool found = true;
            for (const std::string& name : names) {
                DataSet child = ChildExists(node, name);
                if (isNull(child)) {
                    found = false;
                    break;
                }
                node = child;
            }
            // For an excluded result, the children count only if the path's own node was found;
            // those of an ancestor say nothing about this path.
            if (included(node))
                n = 1;
            else
                n = found && hasChildren(node) ? 2 : 0;
        }
    }
    out.setAttribute("FileOverlayIcon", DataSet(enumString("FileOverlayIcon", n).c_str()));
    return out;
}

// Changes are reported as allowed only if both the caller and isAllowSelfConf() agree. Missing
// configuration gives empty texts through valueOf(), so the answer has the same attributes in
// every case.
DataSet LocalBackupRulesDB::GetBackupServerParmas(bool allowed) {
    DB* db = mSettings.db();
    DataSet agent = read(db, "/config/agent");
    DataSet internal = read(db, "/status/agent/internalStatus");
    DataSet remote = read(db, "/config/backup/remote");
    DataSet out(DataSet::OBJ);
    out.setAttribute("allow", DataSet(allowed && isAllowSelfConf()));
    out.setAttribute("devName", DataSet(valueOf(agent, "login/addr").c_str()));
    out.setAttribute("devAddr", DataSet(valueOf(internal, "serverIP").c_str()));
    out.setAttribute("supportBackups", DataSet("true"));
    out.setAttribute("backupShare", DataSet(valueOf(remote, "share").c_str()));
    out.setAttribute("subdir", DataSet(valueOf(remote, "subdir").c_str()));
    for (const char* empty : {"cumulo", "cloudServer", "supportProjects", "serverVer"})
        out.setAttribute(empty, DataSet(""));
    return out;
}
