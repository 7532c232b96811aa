#pragma once
// Edits the local backup's rule tree (DirEntry folders, FileEntry files,
// inheritance of isIncluded down the tree) inside the configuration, answers
// the backup status of a path and keeps the tree minimal. Owned by
// LocalBackupSettings; main loop only, transactions committed there.
#include "db/DataSet.h"

#include <string>
#include <vector>

class LocalBackupSettings;

class LocalBackupRulesDB {
public:
    enum Flags { kInclude = 1, kExclude = 2, kFile = 4, kFolder = 8 };

    explicit LocalBackupRulesDB(LocalBackupSettings& settings) : mSettings(settings) {}

    DataSet UpdateRulesDB(const std::string& methodName, DataSet request);
    int AddNewRule(DataSet root, const std::string& rulePath, int flags, bool isFile);
    static DataSet ChildExists(DataSet node, const std::string& name);
    void AddNewChildNode(DataSet parent, const std::string& name, bool isLast, int flags);
    static void UpdateNode(DataSet node, int flags, bool dropChildren);
    static bool CanPruneChild(DataSet node, bool nodeIncluded, bool parentIncluded);
    void OptimizeDB();
    bool isAllowSelfConf();
    DataSet GetFileStatus(DataSet request);
    DataSet GetBackupServerParmas(bool allowed);
    static void BreakPathToFileEntries(const std::string& rulePath, std::vector<std::string>& names);

private:
    // The rules for a request's list of paths; throws Exception for a path
    // that may not become a rule (SelectionPath).
    std::vector<std::string> rulePaths(DataSet paths, bool mustExist) const;
    DataSet readTree();
    // false when the configuration refused the tree.
    bool writeTree(DataSet tree);

    LocalBackupSettings& mSettings;
    bool mFilteredOut = false;
    bool mNeedsOptimize = true;
    std::string mCloudSyncPath;
};

// The file-type filter test of single files: a path without an extension passes.
bool FileMatchFileFilters(const std::string& path);
// "*.doc,*.pdf" for the list doc, pdf.
void FormatFileTypeStr(DataSet extensions, std::string& out);
