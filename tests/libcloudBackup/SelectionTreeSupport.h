#pragma once
// Selection trees and filter rules for the backup-set tests: nodes, rules,
// "AND" groups, and the compilation the cloud backup module does at the
// start of a run.
#include "libcloudBackup/backupSets/FilterRule.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace selection_tree {

// A logical file system with the share "root" only, "$PRIMARYUSER" being
// "/home/" and the user's name.
class RootOnly : public BackupFSHelper {
public:
    DataSet getSeedingTargetVolumes() override { return DataSet::NullDataSet; }
    bool isShareRootExists() override { return true; }
    bool resolveEnvVariable(const std::string& variable, std::vector<std::string>& values, const std::string& user,
                            bool) override {
        if (variable != "$PRIMARYUSER" || user.empty()) return false;
        values.push_back("/home/" + user);
        return true;
    }
};

// A node of a selection tree; children null for a leaf.
inline DataSet dir(const char* name, bool included, std::initializer_list<DataSet> children = {}, bool leaf = false) {
    DataSet node(DataSet::OBJ, "DirEntry");
    node.setAttribute("name", DataSet(name));
    node.setAttribute("isIncluded", DataSet(included));
    if (leaf) {
        node.setAttribute("children", DataSet::NullDataSet);
        return node;
    }
    DataSet list(DataSet::LIST, "name", nullptr, true);
    for (const DataSet& child : children) list.add(child);
    node.setAttribute("children", list);
    return node;
}

inline DataSet leaf(const char* name, bool included) { return dir(name, included, {}, true); }

// A single file of the local rules tree: no children member at all.
inline DataSet file(const char* name, bool included) {
    DataSet node(DataSet::OBJ, "FileEntry");
    node.setAttribute("name", DataSet(name));
    node.setAttribute("isIncluded", DataSet(included));
    return node;
}

inline DataSet rule(const char* field, const char* op, const char* right) {
    DataSet r(DataSet::OBJ, "FilterRule");
    r.setAttribute("className", DataSet("File"));
    r.setAttribute("fieldName", DataSet(field));
    DataSet oper(DataSet::OBJ, op);
    oper.setAttribute("right", DataSet(right));
    r.setAttribute("operator", oper);
    return r;
}

inline DataSet withRules(DataSet node, std::initializer_list<DataSet> rules) {
    DataSet list(DataSet::LIST);
    for (const DataSet& r : rules) list.add(r);
    node.setAttribute("filterRules", list);
    return node;
}

inline DataSet operatorAnd(std::initializer_list<DataSet> rules) {
    DataSet group(DataSet::OBJ, "operatorAnd");
    DataSet list(DataSet::LIST);
    for (const DataSet& r : rules) list.add(r);
    group.setAttribute("filterRules", list);
    return group;
}

// What the cloud backup module does at the start of a run: compile every rule
// of the tree and link it under filterObj.
inline void compileRules(DataSet node, FilterRulesVec& compiled) {
    if (node.isExist("filterRules") && node.get("filterRules") != DataSet::NullDataSet) {
        DataSet rules = node.get("filterRules");
        for (auto it = rules.begin(); !it.atEnd(); ++it) {
            DataSet item = *it;
            if (std::string(item.getClass()) == "operatorAnd") {
                DataSet inner = item.get("filterRules");
                for (auto r = inner.begin(); !r.atEnd(); ++r) {
                    compiled.push_back(std::make_unique<FilterRule>(*r));
                    (*r).setObject("filterObj", compiled.back().get());
                }
            } else {
                compiled.push_back(std::make_unique<FilterRule>(item));
                item.setObject("filterObj", compiled.back().get());
            }
        }
    }
    if (node.isExist("children") && node.get("children") != DataSet::NullDataSet) {
        DataSet children = node.get("children");
        for (auto it = children.begin(); !it.atEnd(); ++it) compileRules(*it, compiled);
    }
}

}  // namespace selection_tree
