#pragma once
// The reference bookkeeping of the configuration database. A reference
// ("ref" or one element of "ref[]") is the target's path with "#" for "/",
// stored with the target's UUID as last component. Every stored reference
// is kept as a pair (reference text, referencing path in UUID form): the
// committed pairs here, the pending ones in each transaction's addedRefs and
// removedRefs. Removing an object runs the cascade the schema asks for on
// everything that refers to it, inside the same transaction.
//
// Owned by the DB, which calls it from set, add, remove, get, commit and the
// start-up notification. Threads: runs on the thread of the database call;
// the committed pairs change only in handleCommit, on the main thread. No
// lock of its own.
#include "common/StrMultimap.h"
#include "db/DataSet.h"

#include <string>
#include <vector>

class DB;
class DBTransaction;
class SchemaClass;
class Type;

class RefHandler {
public:
    typedef void (RefHandler::*Action)(const std::string& path, DataSet value, DBTransaction* tx);

    explicit RefHandler(DB* db);
    RefHandler(const RefHandler&) = delete;
    RefHandler& operator=(const RefHandler&) = delete;

    // --- The database's steps (DB forwards to these).

    // The path with every list-element component replaced by that element's
    // UUID; uuid (may be empty) names the element the path ends at.
    std::string uuidPath(const std::string& path, DBTransaction* tx, const std::string& uuid);
    void verifyRefs(const std::string& path, DataSet newData, DataSet oldData, DBTransaction* tx);
    // Rewrites elementPath into its primary-key form.
    void verifyRefAdd(const std::string& listPath, DataSet newElement, DBTransaction* tx,
                      std::string& elementPath);
    void verifyRefRemove(const std::string& elementPath, const std::string& listPath,
                         DataSet removedElement, DBTransaction* tx);
    // The reaction of one referring field to the removal of its target.
    void removeCascade(const std::string& referringPath, const std::string& ref,
                       DBTransaction* tx);
    void removeUpPath(const std::string& path, DBTransaction* tx);
    // Rebuilds the committed pairs from the whole configuration. A reference
    // that cannot be checked is logged and left out; the others are kept.
    void initRefHandler(DBTransaction* tx);
    // Rewrites the references inside data read at path into their
    // primary-key form (a copy: nothing stored changes).
    void changeRefs(const std::string& path, DataSet& data, DBTransaction* tx);
    // The referring paths of the object at path that begin with prefix.
    void getRefList(std::vector<std::string>& out, const std::string& path, DBTransaction* tx,
                    const std::string& prefix);

    // --- Bookkeeping.

    void handleSet(const std::string& path, DataSet newData, DBTransaction* tx, const Type& type,
                   bool isElement, DataSet oldData);
    void handleSetScalar(const std::string& path, DataSet newData, DBTransaction* tx,
                         const Type& type, bool isElement, DataSet oldData);
    void handleSetClass(const std::string& path, DataSet newData, DBTransaction* tx,
                        SchemaClass* newClass, DataSet oldData, SchemaClass* oldClass);
    void handleSetClassArray(const std::string& path, DataSet newList, DBTransaction* tx,
                             SchemaClass* elementClass, DataSet oldList);
    void handleAdd(const std::string& listPath, DataSet newElement, DBTransaction* tx,
                   const Type& type, std::string elementPath);
    void handleRemove(const std::string& listPath, DataSet removedElement, DBTransaction* tx,
                      const Type& type, const std::string& elementPath);
    void iterateClass(SchemaClass* cls, const std::string& path, DataSet data, DBTransaction* tx,
                      Action action);
    void addRef(const std::string& path, DataSet value, DBTransaction* tx);
    void removeRef(const std::string& path, DataSet value, DBTransaction* tx);
    // Rewrites value (a `val` shared with the caller's tree) in place.
    void validateRef(const std::string& path, DataSet value, DBTransaction* tx);
    std::string validateRefString(const std::string& text, const std::string& path,
                                  DBTransaction* tx);
    void checkDeletedObject(const std::string& path, DataSet object, DBTransaction* tx);
    // Checks every pair tx added, then merges both of its lists into the
    // committed pairs; a failure throws and changes nothing.
    void handleCommit(DBTransaction* tx);
    void getRefList(const std::string& uuidPath, std::vector<std::string>& out, DBTransaction* tx,
                    const std::string& prefix);

    const StrMultimap& committed() const { return mCommitted; }

private:
    // Throws when the pair's target is not an object element with a UUID.
    void checkAddedPair(const std::string& ref, const std::string& referringPath,
                        DBTransaction* tx);
    SchemaClass* classOf(SchemaClass* declared, const DataSet& data);
    void changeRefsType(const Type& type, bool isElement, DataSet data, DBTransaction* tx);
    void changeRefsClass(SchemaClass* cls, DataSet data, DBTransaction* tx);
    void changeSingleRef(DataSet value, DBTransaction* tx);
    // Records that the referring field at referringPath no longer holds ref.
    void forgetPair(const std::string& ref, const std::string& referringPath, DBTransaction* tx);

    DB* mDB;
    StrMultimap mCommitted;
    // Set while the start-up rebuild runs: bad references are skipped.
    bool mRebuilding;
};
