#pragma once
// Matches the backup sets' selection trees (nodes of class "DirEntry": name
// pattern, isIncluded, children keyed by name, optional filterRules) against
// a walk of the file system, one level at a time: each folder's decision is
// computed once from its parent's match. Stateless and re-entrant: the trees
// and compiled rules are only read, each thread keeps its own results.
// A node without a children member is a leaf. Errors of rules
// (TypeMismatchEx) and of nodes without a name (NoSuchAttributeEx) pass
// through.
#include "fileSync/BackupSetsHandler.h"
#include "libcloudBackup/backupSets/BackupSetMatchResult.h"

#include <string>

class BackupSetsMatcher : public BackupSetsHandler {
public:
    // Share-level decision; "Device Configuration" is always backed up.
    bool shouldBeBackedUp(const std::string& shareName, DataSet& includeTree, DataSet& excludeTree) override;

    // One level of one tree: the match of entryName given its parent's match
    // (nodes); fills the flags of result unless nodes is empty.
    static NodeMatch isDirInBackupSet(const std::string& entryName, const std::string& parentName,
                                      const NodeMatch& nodes, bool startAtNodes, BackupSetMatchResult* result);
    // One level of both trees; fills result completely.
    static void isInBackupSets(const std::string& entryName, const std::string& parentName,
                               const NodeMatch& includeNodes, const NodeMatch& excludeNodes, bool startAtNodes,
                               BackupSetMatchResult* result);
    // Appends the children of node matching entryName (or named "**").
    static bool findMatch(const std::string& entryName, const DataSet& node, NodeMatch& list);
    static void setBackupSetResult(const DataSet& node, BackupSetMatchResult* result);
    // Whether a file is selected by the nodes of its folder's match; record
    // is its "File" record for the filter rules.
    static bool isFileInBackupSet(const std::string& fileName, const std::string& parentName, DataSet record,
                                  const NodeMatch& nodes, bool matchParent);
    static bool isFileInBackupSetHelper(const std::string& fileName, const std::string& parentName, DataSet record,
                                        const DataSet& node, bool matchParent);
    // The walk's first two steps (the root, then the share) on result.
    static void matchShare(const std::string& shareName, const DataSet& includeTree, const DataSet& excludeTree,
                           BackupSetMatchResult* result);

    static bool nameMatches(const DataSet& node, const std::string& text);
};
