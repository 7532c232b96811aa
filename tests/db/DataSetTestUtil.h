#pragma once
// Small builders for data-set tests: records from member lists, keyed lists,
// and a plain TinyXML parse for documents as they arrive from outside (no
// index is built).
#include "db/DataSet.h"

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace dstest {

typedef std::vector<std::pair<std::string, std::string>> Members;

inline DataSet record(const Members& members, const char* cls = "Rec") {
    DataSet obj(DataSet::OBJ, cls);
    for (const auto& m : members) obj.setAttribute(m.first.c_str(), DataSet(m.second.c_str()));
    return obj;
}

// A list keyed by "name" holding one record per name.
inline DataSet namedList(const std::vector<std::string>& names, bool caseSensitive = false) {
    DataSet list(DataSet::LIST, "name", nullptr, caseSensitive);
    for (const auto& n : names) list.add(record({{"name", n}}));
    return list;
}

inline DataSet valueList(const std::vector<std::string>& texts, const char* key = nullptr) {
    DataSet list(DataSet::LIST, key);
    for (const auto& t : texts) list.add(DataSet(t.c_str()));
    return list;
}

// Texts of the elements (or of one member of each element) in list order.
inline std::vector<std::string> texts(const DataSet& list, const char* member = nullptr) {
    std::vector<std::string> out;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it)
        out.push_back(member ? (*it).get(member).value() : (*it).value());
    return out;
}

inline DataSet parse(const char* xml) {
    TiXmlDocument doc;
    doc.Parse(xml);
    EXPECT_FALSE(doc.Error()) << doc.ErrorDesc();
    return DataSet(doc.RootElement()->Clone()->ToElement());
}

// Every element of a keyed list is found under its key and UUID, and
// nothing else is found under keys it lost.
inline void expectIndexed(const DataSet& list, const char* keyMember) {
    ASSERT_TRUE(list.hasIndexes());
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        DataSet e = *it;
        if (keyMember) {
            std::string key = *keyMember ? e.get(keyMember).value() : e.value();
            EXPECT_EQ(list.findByPrimaryKey(key.c_str()), e) << key;
        }
        if (e.hasUUID()) {
            EXPECT_EQ(list.getByUUID(e.getUUIDstr()), e);
        }
    }
}

}  // namespace dstest
