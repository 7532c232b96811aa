#pragma once
// The pending changes of one configuration change, committed as a whole by
// DB::commit. Each change holds the complete new value of one sub-tree;
// no pending change ever lies below another one, so the value of a path
// under the transaction is either taken whole from one change at or above
// it, or is the stored value with the changes below it laid over it.
// Deleting a transaction without committing it is the rollback.
//
// Threads: a transaction belongs to one thread at a time and takes no lock.
#include "common/StrMultimap.h"
#include "db/DataSet.h"

#include <string>
#include <vector>

class NASSession;

class DBTransaction {
public:
    struct SubTreeChange {
        std::string path;  // without trailing "/"
        DataSet data;      // the whole new value; may be the null data set
    };

    DBTransaction(bool notifyAll, const std::string& name, bool isImport);
    DBTransaction(const DBTransaction&) = delete;
    DBTransaction& operator=(const DBTransaction&) = delete;

    // Stores the handle itself (DB::set passes a deep copy).
    void addChange(const std::string& path, DataSet data);
    // Lays the pending changes that concern path over result.
    void mergeChanges(const std::string& path, DataSet& result);
    // A pending change lies at, above or below path.
    bool hasChanged(const std::string& path) const;
    // A pending change lies at or above path: the stored value is irrelevant.
    bool hasBeenReplaced(const std::string& path) const;
    bool hasChanges() const { return !changes.empty(); }

    // A listener's reason for refusing a commit; also written to the trace.
    void setError(const char* text);
    void setErrorFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string name;
    std::string error;
    bool notifyAll;
    bool isImport;
    std::vector<SubTreeChange> changes;
    StrMultimap addedRefs;
    StrMultimap removedRefs;
    NASSession* session;
};
