// Selection trees and filter rules from arbitrary data-set XML (template
// sets come from the portal) matched against arbitrary paths, as the scan
// walks them: the share, each folder from its parent's decision, then the
// file with its record. Input: the include tree, a line "----", the exclude
// tree, a line "----", then one path a line ("share/folder/.../file").
#include "db/DataSet.h"
#include "libcloudBackup/backupSets/BackupSetsMatcher.h"
#include "libcloudBackup/backupSets/FilterRule.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kSeparator[] = "\n----\n";

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + separator.size();
    }
}

DataSet tree(const std::string& xml) {
    try {
        return DataSet::fromXML(xml, true);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}

void compileRule(DataSet item, FilterRulesVec& rules) {
    try {
        rules.push_back(std::make_unique<FilterRule>(item));
        item.setObject("filterObj", rules.back().get());
    } catch (const Exception&) {
        // A rule the module could not compile stays without filterObj.
    }
}

// What the cloud backup module does before a run: every rule of every node,
// also inside "AND" groups, compiled and linked. Walked without recursion.
void compileRules(const DataSet& root, FilterRulesVec& rules) {
    std::vector<DataSet> pending{root};
    while (!pending.empty()) {
        DataSet node = pending.back();
        pending.pop_back();
        try {
            DataSet items = node.getAttributeNoThrow("filterRules");
            if (items != DataSet::NullDataSet && items.isArray()) {
                for (auto it = items.begin(); !it.atEnd(); ++it) {
                    DataSet item = *it;
                    const char* cls = item.getClass();
                    if (cls && std::string(cls) == "operatorAnd") {
                        DataSet group = item.getAttributeNoThrow("filterRules");
                        if (group != DataSet::NullDataSet && group.isArray())
                            for (auto r = group.begin(); !r.atEnd(); ++r) compileRule(*r, rules);
                    } else {
                        compileRule(item, rules);
                    }
                }
            }
            DataSet children = node.getAttributeNoThrow("children");
            if (children != DataSet::NullDataSet && children.isArray())
                for (auto it = children.begin(); !it.atEnd(); ++it) pending.push_back(*it);
        } catch (const Exception&) {
            // Not a node: nothing below it to compile.
        }
    }
}

DataSet fileRecord(const std::string& folder, const std::string& name) {
    DataSet record(DataSet::OBJ, "File");
    record.setAttribute("FileName", DataSet(name.c_str()));
    record.setAttribute("PathName", DataSet(folder.c_str()));
    const size_t dot = name.find_last_of('.');
    record.setAttribute("FileType", DataSet(dot == std::string::npos ? "" : name.substr(dot + 1).c_str()));
    record.setAttribute("FileSize", DataSet(static_cast<int>(name.size() * 37)));
    record.setAttribute("LastModified", DataSet(name.size() % 2 ? "2020-01-15" : "not a date"));
    return record;
}

void matchPath(const std::string& path, const DataSet& include, const DataSet& exclude) {
    std::vector<std::string> parts = split(path, "/");
    if (parts.size() < 2) return;
    BackupSetMatchResult result;
    BackupSetsMatcher::matchShare(parts[0], include, exclude, &result);
    std::string parent = parts[0];
    std::string folder = parts[0];
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        BackupSetMatchResult next = result;
        if (result.needToCheckChildren)
            BackupSetsMatcher::isInBackupSets(parts[i], parent, result.includeMatch, result.excludeMatch, false,
                                              &next);
        result = next;
        parent = parts[i];
        folder += "/" + parts[i];
    }
    if (result.shouldCheckFiles || result.needToCheckChildren) {
        DataSet record = fileRecord(folder, parts.back());
        BackupSetsMatcher::isFileInBackupSet(parts.back(), parent, record, result.includeMatch, true);
        BackupSetsMatcher::isFileInBackupSet(parts.back(), parent, record, result.excludeMatch, true);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = split(std::string(reinterpret_cast<const char*>(data), size), kSeparator);
    if (parts.size() < 3) return 0;
    DataSet include = tree(parts[0]);
    DataSet exclude = tree(parts[1]);
    FilterRulesVec rules;
    compileRules(include, rules);
    compileRules(exclude, rules);

    BackupSetsMatcher matcher;
    for (const std::string& path : split(parts[2], "\n")) {
        // Rule and tree errors leave the matcher as exceptions, for its
        // caller to report; anything else is a fault.
        try {
            matchPath(path, include, exclude);
            const std::string share = path.substr(0, path.find('/'));
            matcher.shouldBeBackedUp(share, include, exclude);
        } catch (const Exception&) {
        }
    }
    return 0;
}
