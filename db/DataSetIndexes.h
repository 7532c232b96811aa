#pragma once
// The index of one data-set `list` element: primary-key values, UUIDs and
// unique-field values mapped to the list's direct children. Owned by the
// side table of the tree that holds the list (DataSetTree); entries point
// into that tree and are re-pointed whenever the list is copied.
// Not thread-safe: it belongs to one tree, which one thread uses at a time.
#include <strings.h>

#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

class TiXmlElement;

// Orders index keys by the sign of strcmp or strcasecmp.
struct imp_less {
    typedef int (*CompareFunc)(const char*, const char*);
    explicit imp_less(CompareFunc func = strcasecmp) : mCompare(func) {}
    bool operator()(const std::string& a, const std::string& b) const {
        return mCompare(a.c_str(), b.c_str()) < 0;
    }
    CompareFunc mCompare;
};

class DataSetIndexes {
public:
    typedef std::map<std::string, TiXmlElement*, imp_less> IndexMap;
    typedef std::unordered_map<const TiXmlElement*, TiXmlElement*> ElementMap;

    explicit DataSetIndexes(bool caseSensitiveKeys);

    // A copy whose entries point at the copies of the original elements;
    // entries whose element has no copy are dropped.
    DataSetIndexes repointed(const ElementMap& copies) const;

    IndexMap keyIndex;
    IndexMap uuidIndex;
    IndexMap uniqueIndex;
    bool caseSensitiveKeys;
};
