#pragma once
// The CSV renderings of data sets, for exports to spreadsheets. Every value
// field is made safe for them: RFC 4180 quoting, and a leading formula
// character (also a tab or carriage return) neutralised, so exported
// configuration can never run as a formula. A data set that cannot be read
// renders as an empty text.
#include "db/DataSet.h"

#include <string>
#include <vector>

// Values of an object in order, one line per element of a list; a list
// below the top is one field holding its own CSV text.
std::string toCSVString(const DataSet& data);
// A title line, then the named fields of the object or of each element of
// the list; a missing field is an empty cell.
std::string toCSVString(const DataSet& data, const std::vector<std::string>& titles,
                        const std::vector<std::string>& fields);
// One line's cells: the named fields of an object.
std::string objToCSV(const DataSet& object, const std::vector<std::string>& fields);
