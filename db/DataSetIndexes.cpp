/*
 * Sets up the three ordered maps of a list's index and carries them over to a copied list by
 * translating element pointers from original to copy.
 */
#include "db/DataSetIndexes.h"

DataSetIndexes::DataSetIndexes(bool caseSensitive)
    : keyIndex(imp_less(caseSensitive ? strcmp : strcasecmp)),
      uuidIndex(imp_less(strcasecmp)),
      uniqueIndex(imp_less(strcasecmp)),
      caseSensitiveKeys(caseSensitive) {}

namespace {
void repointInto(const DataSetIndexes::IndexMap& from, DataSetIndexes::IndexMap& to,
                 const DataSetIndexes::ElementMap& copies) {
    for (const auto& entry : from) {
        auto found = copies.find(entry.second);
        // Both maps order their keys by the same comparison, so entries arrive in ascending order
        // and the hint at the end spares a search per insertion.
        if (found != copies.end()) to.emplace_hint(to.end(), entry.first, found->second);
    }
}
}  // namespace

DataSetIndexes DataSetIndexes::repointed(const ElementMap& copies) const {
    DataSetIndexes copy(caseSensitiveKeys);
    repointInto(keyIndex, copy.keyIndex, copies);
    repointInto(uuidIndex, copy.uuidIndex, copies);
    repointInto(uniqueIndex, copy.uniqueIndex, copies);
    return copy;
}
