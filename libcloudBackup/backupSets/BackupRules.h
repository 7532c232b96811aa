#pragma once
// Turns a selection tree (DirEntry nodes with name, isIncluded and children;
// a node without children is a single file) and at most one file-type
// filter into the rsync filter-rules file of a local backup or restore.
// Lines of deeper paths come first, since rsync applies the first line that
// matches. Names are escaped for rsync's wildcard patterns ("*", "?", "[",
// "]"); a node whose name holds a line break or a backslash cannot be
// written as a rule and is left out with its subtree. One object per rsync
// task, main thread only.
#include "db/DataSet.h"

#include <string>
#include <vector>

class DBInterface;

class BackupRules {
public:
    // db answers MIGRATION_MODE_DB_PATH; none: the migration mode is off.
    explicit BackupRules(DBInterface* db = nullptr);

    // Writes the rules to fileName through a temporary file beside it,
    // flushed and renamed, so a failure leaves the old file whole. Answers 0,
    // or -1 when the file could not be written.
    int UpdateRulesFile(DataSet tree, DataSet excludeFilter, DataSet matchingFilter, const std::string& fileName,
                        bool forBackup);
    // Appends the whole rule text; answers 0.
    int CreateRules(DataSet tree, DataSet excludeFilter, DataSet matchingFilter, std::string& rules,
                    bool forBackup);
    // The number of extensions of an enabled filter, -1 when it is off.
    int InitFilterRules(DataSet filter);
    void BackupSetsToRsyncRules(const std::string& prefix, bool parentIncluded, DataSet node,
                                std::vector<std::string>& out, bool withApplications, int depth);
    bool FormatRsyncRule(bool positive, const std::string& path, bool parentIncluded, bool included, bool descend,
                         std::string& out, bool isFolder);
    void MagicRuleToRsyncRule(const std::string& path, std::vector<std::string>& out);
    bool FileMatchFileFilters(const std::string& path) const;

    static const char* const MIGRATION_MODE_DB_PATH;

private:
    bool migrationMode() const;

    DBInterface* mDB;
    int mFilterMode = 0;
    std::vector<std::string> mExtensions;
};
