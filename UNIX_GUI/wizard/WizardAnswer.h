#pragma once
// Reading the agent's answers in the wizard without exceptions: a null
// answer, a missing member or a member of another kind reads as absent, so
// that a malformed answer changes nothing instead of ending the slot.
#include "db/DataSet.h"

#include <QString>

#include <exception>

namespace WizardAnswer {

// The member of that name of an object, or the null data set.
inline DataSet member(const DataSet& ds, const char* name) {
    if (ds == DataSet::NullDataSet) return DataSet::NullDataSet;
    try {
        return ds.getAttributeNoThrow(name);
    } catch (const std::exception&) {
        return DataSet::NullDataSet;
    }
}

inline bool has(const DataSet& ds, const char* name) { return member(ds, name) != DataSet::NullDataSet; }

// The text of a value member; empty when absent or not a value.
inline QString text(const DataSet& ds, const char* name) {
    const DataSet found = member(ds, name);
    if (found == DataSet::NullDataSet || !found.isType(DataSet::VAL)) return QString();
    return QString::fromUtf8(found.value(""));
}

}  // namespace WizardAnswer
