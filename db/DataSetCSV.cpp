// The CSV renderings of data sets. Every value field is made safe for
// spreadsheets: RFC 4180 quoting, and a leading formula character (also a
// tab or carriage return) neutralised, so exported configuration can never
// run as a formula.
#include "common/StringUtils.h"
#include "db/DataSet.h"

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
        return std::string();
    }
}

}  // namespace

std::string DataSet::toCSVString() const { return plainCSV(*this, true); }

std::string DataSet::toCSVString(std::vector<std::string>& titles,
                                 std::vector<std::string>& fields) const {
    try {
        std::string out;
        for (const std::string& title : titles) out += csvField(title) + ",";
        out += "\n";
        if (!mCur) return out;
        if (isType(LIST)) {
            for (Iterator it = begin(); !it.atEnd(); ++it) out += (*it).objToCSV(fields) + "\n";
        } else if (isType(OBJ)) {
            out += objToCSV(fields);
        }
        return out;
    } catch (const DBException&) {
        return std::string();
    }
}

std::string DataSet::objToCSV(std::vector<std::string>& fields) const {
    std::string out;
    for (const std::string& field : fields) {
        std::string text;
        try {
            text = getAttribute(field.c_str()).value();
        } catch (const DBException&) {
            text.clear();
        }
        out += csvField(text) + ",";
    }
    return out;
}
