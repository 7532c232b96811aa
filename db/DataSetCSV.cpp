/*
 * Renders a data set as CSV text, either by walking the whole tree or by picking named fields. The
 * walk recurses and passes leaf values and nested lists through csvField; the table form writes a
 * title line, then rows built by objToCSV. A DBException becomes empty text instead of reaching
 * the caller.
 */
#include "db/DataSetCSV.h"

#include "common/StringUtils.h"

namespace {

std::string csvField(std::string text) {
    if (!text.empty() && (text[0] == '\t' || text[0] == '\r')) text = "'" + text + "'";
    StringUtils::secureCSVField(text);
    return text;
}

// A list below the top renders as one field holding its own CSV text, so
// that every line of the result stays one element of the top list.
std::string plainCSV(const DataSet& ds, bool top) {
    try {
        if (ds == DataSet::NullDataSet) return std::string();
        if (ds.isType(DataSet::VAL)) return csvField(ds.value());
        std::string out;
        // An obj nested in another is spliced in flat, its own commas followed by the outer one:
        // {a=1, b={c=2, d=3}} gives "1,2,3,,".
        if (ds.isType(DataSet::OBJ)) {
            for (DataSet::Iterator it = ds.begin(); !it.atEnd(); ++it)
                out += plainCSV(*it, false) + ",";
        } else if (ds.isType(DataSet::LIST)) {
            for (DataSet::Iterator it = ds.begin(); !it.atEnd(); ++it)
                out += plainCSV(*it, false) + "\n";
            if (!top) out = csvField(out);
        }
        return out;
    } catch (const DBException&) {
        // Caught at each level of the recursion, so a nested element that cannot be read turns
        // empty while its siblings are kept.
        return std::string();
    }
}

}  // namespace

std::string toCSVString(const DataSet& data) { return plainCSV(data, true); }

std::string toCSVString(const DataSet& data, const std::vector<std::string>& titles,
                        const std::vector<std::string>& fields) {
    try {
        std::string out;
        // Titles are not checked against fields; the caller passes both in the same order and
        // number, or cells end up under the wrong title.
        for (const std::string& title : titles) out += csvField(title) + ",";
        out += "\n";
        if (data == DataSet::NullDataSet) return out;
        if (data.isType(DataSet::LIST)) {
            for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it) out += objToCSV(*it, fields) + "\n";
        } else if (data.isType(DataSet::OBJ)) {
            out += objToCSV(data, fields);
        }
        return out;
    } catch (const DBException&) {
        return std::string();
    }
}

std::string objToCSV(const DataSet& object, const std::vector<std::string>& fields) {
    std::string out;
    for (const std::string& field : fields) {
        std::string text;
        // One try per field: a failed read costs its own cell and the later columns keep their
        // place.
        try {
            text = object.getAttribute(field.c_str()).value();
        } catch (const DBException&) {
            text.clear();
        }
        out += csvField(text) + ",";
    }
    return out;
}
