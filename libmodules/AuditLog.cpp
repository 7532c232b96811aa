/*
 * Turns a change of settings into queued audit entries. AuditLog compares two states of one object
 * and queues at most one entry, while LogChanges sorts two keyed lists into added, removed and
 * changed elements and queues entries carrying the element's key. Both treat a null data set as an
 * absent side, end in LogAuditLog and keep no state between calls.
 */
#include "libmodules/AuditLog.h"

#include "db/DBTransaction.h"
#include "db/DataSetCompare.h"
#include "db/Schema.h"
#include "libmodules/LogFuncs_common.h"

#include <vector>

namespace {

// The numbers are written out because they are not consecutive: 3 and 4 are skipped.
enum : E_ChangeAction {
    kAdded = 0,
    kRemoved = 1,
    kModified = 2,
    kDisabled = 5,
    kEnabled = 6,
};

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }

// A list to compare against: an empty one keyed like the other side.
DataSet listOrEmpty(DataSet list, const DataSet& other) {
    if (!isNull(list)) return list;
    DataSet empty(DataSet::LIST);
    // When both sides are null there is no key to borrow, and the empty list stays without an
    // index.
    if (!isNull(other) && other.getPrimaryKey())
        empty.createIndex(other.getPrimaryKey(), nullptr, false);
    return empty;
}

}  // namespace

void AuditLog(DBTransaction* t, DataSet oldObject, DataSet newObject, const std::string& setting,
              const std::string& source, bool compareFlag) {
    if (isNull(oldObject) && isNull(newObject)) return;
    E_ChangeAction action = kModified;
    if (!isNull(oldObject) && !isNull(newObject)) {
        // Compared only when both sides exist; an object that appears or disappears is logged as
        // kModified.
        if (equal(oldObject, newObject, compareFlag, true)) return;
        std::vector<std::string> names;
        getDifferences(oldObject, newObject, names, compareFlag);
        // Only a lone change of "mode" counts as switching: ordinal 1 gives kEnabled, any other
        // known ordinal kDisabled, and a negative one leaves kModified.
        if (names.size() == 1 && names[0] == "mode") {
            const int ordinal =
                enumOrdinal("EnableDisable", newObject.getAttributeNoThrow("mode").value(""));
            if (ordinal == 1)
                action = kEnabled;
            else if (ordinal >= 0)
                action = kDisabled;
        }
    }
    LogAuditLog(setting, action, "", t ? t->name : source);
}

void LogChanges(DBTransaction* t, DataSet oldList, DataSet newList, const std::string& setting,
                const std::string& keyField, const std::string& source, bool compareFlag,
                bool force) {
    // Without a transaction, too, nothing is written unless forced.
    if (!force && (!t || t->notifyAll)) return;
    DataSet before = listOrEmpty(oldList, newList);
    DataSet after = listOrEmpty(newList, oldList);
    DataSet added(DataSet::LIST);
    DataSet removed(DataSet::LIST);
    DataSet changedOld(DataSet::LIST);
    DataSet changedNew(DataSet::LIST);
    compareLists(before, after, added, removed, changedOld, changedNew, compareFlag, true);
    // Parsed as (source.empty() && t) ? t->name : source, so with neither a source nor a
    // transaction the user stays empty.
    const std::string userName = source.empty() && t ? t->name : source;
    const std::pair<DataSet*, E_ChangeAction> groups[] = {
        {&added, kAdded}, {&removed, kRemoved}, {&changedNew, kModified}};
    for (const auto& group : groups) {
        for (DataSet::Iterator it = group.first->begin(); !it.atEnd(); ++it) {
            DataSet key = (*it).getAttributeNoThrow(keyField);
            // An element lacking keyField cannot be named in an entry and is passed over.
            if (!isNull(key)) LogAuditLog(setting, group.second, key.value(""), userName);
        }
    }
}
