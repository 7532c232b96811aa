/*
 * Turns a flat list of backup paths into one nested selection tree. Each path is split into share
 * and remainder, the share is resolved through the borrowed logical file system, and the resulting
 * components are walked down from the root, reusing nodes that earlier paths made and adding the
 * rest. A DataSet here acts as a handle: changing node, or the copy passed to markIncluded,
 * changes the tree itself. Without a logical file system only the bare root, or a fully included
 * one, comes back.
 */
#include "libcloudBackup/backupSets/BackupUtils.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFSTrace.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

DataSet newNode(const std::string& name, bool included) {
    DataSet node(DataSet::OBJ, "DirEntry");
    node.setAttribute("name", DataSet(name.c_str()));
    node.setAttribute("isIncluded", DataSet(included));
    return node;
}

DataSet newChildren() { return DataSet(DataSet::LIST, "name", nullptr, true); }

void markIncluded(DataSet node, bool markTemplates) {
    node.setAttribute("isIncluded", DataSet(true));
    if (markTemplates) node.setAttribute("isTemplate", DataSet(true));
}

}  // namespace

BackupUtils* BackupUtils::instance() {
    static BackupUtils* single = new BackupUtils();
    return single;
}

// Gives "docs" and "/a" for "docs\a", and "docs" with an empty suffix for "docs". For "/home/x"
// the suffix is the whole path; the prefix is "root" with a share root and empty without one.
void BackupUtils::getPrefixSuffix(std::string& path, std::string& prefix, std::string& suffix) {
    std::replace(path.begin(), path.end(), '\\', '/');
    const size_t slash = path.find('/');
    if (slash == 0 && mLogicalFS && mLogicalFS->isShareRootExists()) {
        prefix = "root";
        suffix = path;
    } else if (slash == std::string::npos) {
        prefix = path;
        suffix.clear();
    } else {
        prefix = path.substr(0, slash);
        suffix = path.substr(slash);
    }
}

// A path that ends on a node made for an earlier, longer path includes that
// node, so the order of the paths does not change the tree.
DataSet BackupUtils::buildBackupTree(DataSet paths, bool lowerCaseDrives, const std::string& userName,
                                     bool markTemplates) {
    DataSet root = newNode("root", false);
    root.setAttribute("children", DataSet::NullDataSet);
    if (paths == DataSet::NullDataSet) return root;
    // A first pass looks for "/" alone, because it includes everything and makes the other paths
    // needless wherever it stands in the list.
    for (auto it = paths.begin(); !it.atEnd(); ++it) {
        const char* value = (*it).value();
        if (value && std::string(value) == "/") {
            root.setAttribute("isIncluded", DataSet(true));
            return root;
        }
    }
    if (!mLogicalFS) {
        BACKUP_TRACE("BUG %s : mLogicalFS is null\n", "buildBackupTree");
        return root;
    }
    for (auto it = paths.begin(); !it.atEnd(); ++it) {
        const char* value = (*it).value();
        std::string path = value ? value : "";
        std::string prefix, suffix;
        getPrefixSuffix(path, prefix, suffix);
        std::vector<std::string> names;
        // One prefix may resolve to several names, and each then gets its own branch with the same
        // suffix; a prefix that does not resolve is used as it stands.
        if (mLogicalFS->resolveEnvVariable(prefix, names, userName, false) && !names.empty())
            names.front() = "/root" + names.front();
        else
            names.assign(1, prefix);
        for (const std::string& name : names) {
            std::string full = name + suffix;
            std::replace(full.begin(), full.end(), '\\', '/');
            std::vector<std::string> parts;
            StringUtils::tokenize(full, parts, "/");
            // Leading, doubled and trailing slashes must not make nameless nodes; a path with no
            // components left adds nothing.
            parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
            DataSet node = root;
            for (size_t i = 0; i < parts.size(); ++i) {
                std::string component = parts[i];
                // The drive "C:" becomes "C", or "c" with lowerCaseDrives; components without a
                // colon keep their case.
                const size_t colon = component.find(':');
                if (colon != std::string::npos) {
                    component.erase(colon);
                    if (lowerCaseDrives)
                        std::transform(component.begin(), component.end(), component.begin(),
                                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                }
                const bool last = i + 1 == parts.size();
                // An included leaf has null children; when "a/b" follows "a", node a receives a
                // list here and stays included.
                if (node.get("children") == DataSet::NullDataSet) node.setAttribute("children", newChildren());
                DataSet children = node.get("children");
                DataSet existing = children.findByPrimaryKey(component.c_str());
                if (existing != DataSet::NullDataSet) {
                    node = existing;
                    if (last) markIncluded(node, markTemplates);
                    continue;
                }
                DataSet child = newNode(component, last);
                if (last) {
                    if (markTemplates) child.setAttribute("isTemplate", DataSet(true));
                    child.setAttribute("children", DataSet::NullDataSet);
                } else {
                    child.setAttribute("children", newChildren());
                }
                children.add(child);
                node = children.findByPrimaryKey(component.c_str());
            }
        }
    }
    return root;
}
