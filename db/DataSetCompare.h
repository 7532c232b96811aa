#pragma once
// Deep comparisons of data sets: equality and containment of trees, the
// members in which two objects differ, the split of two versions of a list
// into added, removed and changed elements, and the join of keyed lists
// into rows. List elements are paired by UUID, by the list's primary key or,
// for values, by text; partners are looked up, not consumed (equal pairs
// values by count). Read-only on the compared trees; the result lists are
// the caller's, passed in as existing lists. Same threading as DataSet.
#include "db/DataSet.h"

#include <string>
#include <utility>
#include <vector>

class TiXmlElement;

bool equal(const DataSet& data, const DataSet& other, bool byUUID, bool caseSensitiveValues);
// Every member and element of other is in data with the same value.
bool contains(const DataSet& data, const DataSet& other);
// Fills names with the members that differ and answers their number, or -1
// when the two are not both objects.
int getDifferences(const DataSet& data, const DataSet& other, std::vector<std::string>& names,
                   bool byUUID);
// 0 when the lists are as long, 1 when a is longer, -1 when b is; throws
// TypeMismatchEx for a data set that is not a list.
int compareListLength(const DataSet& a, const DataSet& b);
// Splits two lists of objects: added receives what only other holds,
// removed what only data holds, changedOld and changedNew the two versions
// of a changed element (callers pass the earlier version as data).
void compareLists(const DataSet& data, const DataSet& other, DataSet& added, DataSet& removed,
                  DataSet& changedOld, DataSet& changedNew, bool byUUID,
                  bool caseSensitiveValues);
// The same for lists of values, by exact text.
void compareScalarLists(const DataSet& data, const DataSet& other, DataSet& added,
                        DataSet& removed);
// One row per element of the first list: an object holding, under each
// list's name, that list's element of the same primary key (or null).
DataSet joinListsByPrimaryKey(std::vector<std::pair<std::string, DataSet>> lists);
// The check compareLists applies to the first element of each list: an
// obj, carrying a UUID when compared by UUID.
void verifyComparisonChild(TiXmlElement* element, bool byUUID);
