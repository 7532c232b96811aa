#include "libcloudBackup/backupSets/BackupRules.h"

#include "common/Dlog.h"
#include "common/DurableFile.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/DBInterface.h"

#include <algorithm>

const char* const BackupRules::MIGRATION_MODE_DB_PATH = "/config/cloudbackup/migrationMode";

namespace {

bool isNull(const DataSet& d) { return d == DataSet::NullDataSet; }

bool memberTrue(const DataSet& node, const char* name) {
    if (isNull(node) || !node.isExist(name)) return false;
    DataSet value = node.get(name);
    return !isNull(value) && value.boolValue(false);
}

bool hasChildrenMember(const DataSet& node) { return node.isExist("children"); }

bool hasChildren(const DataSet& node) { return hasChildrenMember(node) && !isNull(node.get("children")); }

// rsync reads a pattern holding "*", "?" or "[" as a wildcard pattern, where
// a backslash makes the next character literal.
std::string escapeWild(const std::string& text) { return StringUtils::addStrBeforeChar(text, "\\", "*?[]"); }

// Names rsync cannot hold in a rule line: a line break would start a rule
// of its own, and a backslash reads as an escape in wildcard patterns only.
bool writableName(const std::string& name) { return name.find_first_of("\r\n\\") == std::string::npos; }

std::string printable(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, '?');
    return text;
}

}  // namespace

BackupRules::BackupRules(DBInterface* db) : mDB(db) {}

bool BackupRules::FileMatchFileFilters(const std::string& path) const {
    std::vector<std::string> pieces;
    StringUtils::tokenize(path, pieces, ".");
    if (pieces.size() < 2) return false;
    std::string last = pieces.back();
    std::transform(last.begin(), last.end(), last.begin(), ::tolower);
    for (std::string extension : mExtensions) {
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (extension == last) return true;
    }
    return false;
}

bool BackupRules::FormatRsyncRule(bool, const std::string& path, bool parentIncluded, bool included, bool descend,
                                  std::string& out, bool isFolder) {
    const std::string p = path.empty() ? "/" : escapeWild(path);
    const std::string s = p == "/" ? "" : "/";
    const std::string sign = included ? "+ " : "- ";
    const std::string descendLine = "+ " + p + s + "\n";
    out.clear();
    if (descend) out += descendLine;
    if (!parentIncluded && !included) return true;
    if (included && isFolder && !mExtensions.empty()) {
        out += descendLine;
        out += "- " + p + s + "System Volume Information/\n";
        out += "+ " + p + s + "***" + s + "\n";
        const std::string extensionSign = mFilterMode == 1 ? "+ " : "- ";
        for (const std::string& extension : mExtensions) out += extensionSign + p + s + "***." + escapeWild(extension) + "\n";
        if (extensionSign == "- ") out += sign + p + s + "***\n";
    } else if (isFolder) {
        out += sign + p + s + "***\n";
    } else {
        bool matches = FileMatchFileFilters(path.empty() ? "/" : path);
        if (!mExtensions.empty() && ((mFilterMode == 1 && !matches) || (mFilterMode == 2 && matches))) return true;
        out += sign + p + "\n";
    }
    return true;
}

void BackupRules::BackupSetsToRsyncRules(const std::string& prefix, bool parentIncluded, DataSet node,
                                         std::vector<std::string>& out, bool withApplications, int depth) {
    const std::string name = node.get("name").value("");
    if (!writableName(name)) {
        DlogFunc(DLOG_WARNING, "BackupRules: leaving out \"%s\" below %s: its name cannot be an rsync rule",
                 printable(name).c_str(), prefix.c_str());
        return;
    }
    const std::string path = depth > 0 && name == "root" ? prefix : prefix + "/" + name;
    const bool included = memberTrue(node, "isIncluded");
    if (hasChildren(node)) {
        DataSet children = node.get("children");
        for (auto it = children.begin(); !it.atEnd(); ++it) {
            DataSet child = *it;
            if (depth >= 1 && !withApplications && std::string(child.get("name").value("")) == "Applications")
                continue;
            BackupSetsToRsyncRules(path, included, child, out, withApplications, depth > 0 ? depth - 1 : depth);
        }
    }
    std::string text;
    FormatRsyncRule(true, path, parentIncluded, included, hasChildren(node), text, hasChildrenMember(node));
    out.push_back(text);
}

int BackupRules::InitFilterRules(DataSet filter) {
    if (!memberTrue(filter, "enabled")) return -1;
    DataSet inner = filter.isExist("filter") ? filter.get("filter") : DataSet::NullDataSet;
    if (!isNull(inner) && inner.isExist("fileExtensions")) {
        DataSet extensions = inner.get("fileExtensions");
        if (!isNull(extensions))
            for (auto it = extensions.begin(); !it.atEnd(); ++it) mExtensions.push_back((*it).value(""));
    }
    return static_cast<int>(mExtensions.size());
}

bool BackupRules::migrationMode() const {
    if (!mDB) return false;
    try {
        DataSet value = mDB->get(MIGRATION_MODE_DB_PATH, nullptr, false, false);
        return !isNull(value) && value.boolValue(false);
    } catch (const Exception& e) {
        // A configuration without the cloud backup's migration switch.
        DlogFunc(DLOG_DEBUG, "BackupRules: no migration mode: %s", e.what());
        return false;
    }
}

int BackupRules::CreateRules(DataSet tree, DataSet excludeFilter, DataSet matchingFilter, std::string& rules,
                             bool forBackup) {
    mExtensions.clear();
    if (memberTrue(excludeFilter, "enabled")) {
        mFilterMode = 2;
        InitFilterRules(excludeFilter);
    } else if (memberTrue(matchingFilter, "enabled")) {
        mFilterMode = 1;
        InitFilterRules(matchingFilter);
    }
    std::vector<std::string> walk;
    if (!isNull(tree)) BackupSetsToRsyncRules("", false, tree, walk, forBackup, forBackup ? 2 : 1);
    if (migrationMode()) {
        std::string text;
        FormatRsyncRule(true, "/c/MigrationFile", false, true, false, text, true);
        rules += text;
    }
    for (const std::string& text : walk) rules += text;
    rules += "- /**\n";
    return 0;
}

int BackupRules::UpdateRulesFile(DataSet tree, DataSet excludeFilter, DataSet matchingFilter,
                                 const std::string& fileName, bool forBackup) {
    std::string rules;
    CreateRules(tree, excludeFilter, matchingFilter, rules, forBackup);
    const DurableFile::Result written = DurableFile::write(fileName, rules);
    if (!written) {
        DlogFunc(DLOG_ERROR, "BackupRules: cannot write %s: %s", fileName.c_str(), written.describe().c_str());
        return -1;
    }
    return 0;
}

void BackupRules::MagicRuleToRsyncRule(const std::string& path, std::vector<std::string>& out) {
    std::vector<std::string> components;
    StringUtils::tokenize(path, components, "/");
    std::string running;
    for (size_t i = 0; i < components.size(); ++i) {
        bool last = i + 1 == components.size();
        running += components[i];
        std::string text;
        FormatRsyncRule(true, running, false, last, !last, text, last);
        out.push_back(text);
        running += "/";
    }
}
