#include "libcloudBackup/backupSets/BackupSetsMatcher.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudTransactionIface.h"
#include "libcloudBackup/backupSets/FilterRule.h"

namespace {

const char* const kAnyDepth = "**";

bool isNull(const DataSet& d) { return d == DataSet::NullDataSet; }

std::string nameOf(const DataSet& node) {
    const char* name = node.get("name").value();
    return name ? name : "";
}

// The module's main trees leave the member out of their leaves.
DataSet childrenOf(const DataSet& node) { return node.getAttributeNoThrow("children"); }

bool ruleMatches(const DataSet& rule, const DataSet& record) {
    const auto* compiled = static_cast<const FilterRule*>(rule.getObject("filterObj"));
    return compiled && compiled->match(record);
}

bool allRulesMatch(const DataSet& rules, const DataSet& record) {
    for (auto it = rules.begin(); !it.atEnd(); ++it) {
        const DataSet rule = *it;
        if (!rule.isExist("filterObj")) continue;
        if (!ruleMatches(rule, record)) return false;
    }
    return true;
}

}  // namespace

bool BackupSetsMatcher::nameMatches(const DataSet& node, const std::string& text) {
    return StringUtils::pattern_match(text, nameOf(node), false);
}

void BackupSetsMatcher::setBackupSetResult(const DataSet& node, BackupSetMatchResult* result) {
    const DataSet included = node.get("isIncluded");
    if (!isNull(included) && included.boolValue()) result->shouldBackup = true;
    if (node.isExist("filterRules") && !isNull(node.get("filterRules"))) result->shouldCheckFiles = true;
    if (!isNull(childrenOf(node))) result->needToCheckChildren = true;
}

bool BackupSetsMatcher::findMatch(const std::string& entryName, const DataSet& node, NodeMatch& list) {
    const DataSet children = childrenOf(node);
    if (isNull(children)) return false;
    bool appended = false;
    for (auto it = children.begin(); !it.atEnd(); ++it) {
        const DataSet child = *it;
        if (nameOf(child) == kAnyDepth || nameMatches(child, entryName)) {
            list.push_back(child);
            appended = true;
        }
    }
    return appended;
}

// Every node of a list that matches the parent adds its matching children,
// so /Users/*/Documents and /Users/bob/Music both select their folders; a
// "**" node stays in force below the level where it matched.
NodeMatch BackupSetsMatcher::isDirInBackupSet(const std::string& entryName, const std::string& parentName,
                                              const NodeMatch& nodes, bool startAtNodes,
                                              BackupSetMatchResult* result) {
    if (nodes.empty()) return nodes;
    NodeMatch match;
    if (startAtNodes) {
        match = nodes;
    } else {
        NodeMatch matched;
        bool keep = false;
        if (nodes.size() > 1) {
            bool star = false;
            for (const DataSet& node : nodes) {
                if (!nameMatches(node, parentName)) {
                    matched.push_back(node);
                } else if (star || nameOf(node) == kAnyDepth) {
                    star = true;
                    if (!findMatch(entryName, node, matched)) matched.push_back(node);
                } else {
                    star = false;
                    findMatch(entryName, node, matched);
                }
            }
            keep = star;
        } else if (nameMatches(nodes.front(), parentName)) {
            findMatch(entryName, nodes.front(), matched);
            keep = nameOf(nodes.front()) == kAnyDepth;
        }
        match = matched.empty() && keep ? nodes : matched;
    }
    const bool found = !match.empty();
    if (!found) match = nodes;
    result->shouldBackup = result->needToCheckChildren = result->shouldCheckFiles = false;
    for (const DataSet& node : match) setBackupSetResult(node, result);
    if (!found) result->needToCheckChildren = false;
    return match;
}

void BackupSetsMatcher::isInBackupSets(const std::string& entryName, const std::string& parentName,
                                       const NodeMatch& includeNodes, const NodeMatch& excludeNodes,
                                       bool startAtNodes, BackupSetMatchResult* result) {
    result->includeMatch = isDirInBackupSet(entryName, parentName, includeNodes, startAtNodes, result);
    if (result->shouldBackup || result->needToCheckChildren) {
        BackupSetMatchResult excluded;
        result->excludeMatch = isDirInBackupSet(entryName, parentName, excludeNodes, startAtNodes, &excluded);
        if (excluded.shouldBackup && !excluded.shouldCheckFiles) result->shouldBackup = false;
        result->needToCheckChildren |= excluded.needToCheckChildren;
        result->shouldCheckFiles |= excluded.shouldCheckFiles;
    }
    BACKUP_TRACE("isDirInBackupSet: check '%s' - return shouldBackup %d needToCheckChildren %d shouldCheckFiles %d\n",
                 entryName.c_str(), result->shouldBackup ? 1 : 0, result->needToCheckChildren ? 1 : 0,
                 result->shouldCheckFiles ? 1 : 0);
}

bool BackupSetsMatcher::isFileInBackupSet(const std::string& fileName, const std::string& parentName,
                                          DataSet record, const NodeMatch& nodes, bool matchParent) {
    bool any = false;
    for (const DataSet& node : nodes)
        if (isFileInBackupSetHelper(fileName, parentName, record, node, matchParent)) any = true;
    return any;
}

bool BackupSetsMatcher::isFileInBackupSetHelper(const std::string& fileName, const std::string& parentName,
                                                DataSet record, const DataSet& node, bool matchParent) {
    if (isNull(node)) return false;
    DataSet deciding = node;
    if (node.isExist("children") && !(matchParent && !nameMatches(node, parentName))) {
        const DataSet children = childrenOf(node);
        if (!isNull(children)) {
            for (auto it = children.begin(); !it.atEnd(); ++it) {
                if (nameMatches(*it, fileName)) {
                    deciding = *it;
                    break;
                }
            }
        }
    }
    const DataSet included = deciding.get("isIncluded");
    if (isNull(included) || !included.boolValue()) return false;
    const DataSet rules = deciding.getAttributeNoThrow("filterRules");
    if (isNull(rules) || rules.isEmptyList()) return true;
    for (auto it = rules.begin(); !it.atEnd(); ++it) {
        const DataSet item = *it;
        const char* className = item.isType(DataSet::OBJ) ? item.getClass() : nullptr;
        if (className && std::string(className) == "operatorAnd") {
            const DataSet inner = item.getAttributeNoThrow("filterRules");
            if (isNull(inner)) continue;
            if (allRulesMatch(inner, record)) return true;
        } else if (item.isExist("filterObj") && ruleMatches(item, record)) {
            return true;
        }
    }
    return false;
}

void BackupSetsMatcher::matchShare(const std::string& shareName, const DataSet& includeTree,
                                   const DataSet& excludeTree, BackupSetMatchResult* result) {
    NodeMatch include, exclude;
    if (!isNull(includeTree)) include.push_back(includeTree);
    if (!isNull(excludeTree)) exclude.push_back(excludeTree);
    result->includeMatch = include;
    result->excludeMatch = exclude;
    isInBackupSets("root", "", include, exclude, true, result);
    if (result->needToCheckChildren) {
        const NodeMatch includeMatch = result->includeMatch;
        const NodeMatch excludeMatch = result->excludeMatch;
        isInBackupSets(shareName, "root", includeMatch, excludeMatch, false, result);
    }
}

bool BackupSetsMatcher::shouldBeBackedUp(const std::string& shareName, DataSet& includeTree, DataSet& excludeTree) {
    if (CloudTransactionIface::isSystemShare(shareName)) return true;
    NodeMatch include, exclude;
    if (!isNull(includeTree)) include.push_back(includeTree);
    if (!isNull(excludeTree)) exclude.push_back(excludeTree);
    BackupSetMatchResult r;
    isInBackupSets("root", "", include, exclude, true, &r);
    if (r.shouldBackup && !r.needToCheckChildren) return true;
    BackupSetMatchResult r2 = r;
    if (r.needToCheckChildren) isInBackupSets(shareName, "root", r.includeMatch, r.excludeMatch, false, &r2);
    // A share with selected items below it counts too: the portal deletes
    // the shares answered false, with every file backed up in them.
    return r2.shouldBackup || r2.needToCheckChildren;
}
