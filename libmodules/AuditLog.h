#pragma once
// The settings audit: one entry of code 20011 for each changed settings
// object (AuditLog) or added, removed and changed element of a keyed list
// (LogChanges). Called from listeners' apply steps on the main thread; the
// entries are only queued. Exceptions of the data sets and of the record
// builders reach the caller.
#include "db/DataSet.h"

#include <string>

class DBTransaction;

// The entry's user is the transaction's name when t is given, else source.
void AuditLog(DBTransaction* t, DataSet oldObject, DataSet newObject, const std::string& setting,
              const std::string& source, bool compareFlag);
// Writes nothing in the start-up replay (an all-listeners transaction)
// unless forced. The user is source, or the transaction's name when source
// is empty. A null list counts as empty.
void LogChanges(DBTransaction* t, DataSet oldList, DataSet newList, const std::string& setting,
                const std::string& keyField, const std::string& source, bool compareFlag,
                bool force);
