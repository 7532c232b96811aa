// The two CSV renderings, and a check that a standard CSV reader (Python's
// csv module) gets back exactly the cells we meant.
#include "common/StringUtils.h"
#include "db/DataSetCSV.h"
#include "tests/db/DataSetTestUtil.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The outer vector holds the lines, the inner one the cells of a line.
typedef std::vector<std::vector<std::string>> Rows;

// Hex keeps spaces and line breaks inside a cell from being taken for separators when the script's
// output is split. An empty cell is written as a dash so that it still takes up a place in the
// line.
std::string hex(const std::string& cell) {
    return cell.empty() ? "-" : StringUtils::hexEncode(cell.data(), cell.size());
}

// Rows as Python's csv module reads the text.
Rows readWithPython(const std::string& csvText) {
    TempDir dir;
    dir.writeFile("in.csv", csvText);
    std::string script = sourcePath("tests/fixtures/csv_cells.py");
    std::string command = "python3 " + script + " " + (dir / "in.csv") + " > " + (dir / "out");
    // An EXPECT, because the fatal ASSERT forms can only be used in functions returning void.
    EXPECT_EQ(system(command.c_str()), 0) << command;
    Rows rows;
    std::vector<std::string> lines;
    StringUtils::tokenize(dir.readFile("out"), lines, "\n");
    for (const std::string& line : lines) {
        std::vector<std::string> cells;
        StringUtils::tokenize(line, cells, " ");
        rows.push_back(cells);
    }
    return rows;
}

Rows hexRows(const Rows& rows) {
    Rows out;
    for (const auto& row : rows) {
        out.emplace_back();
        for (const auto& cell : row) out.back().push_back(hex(cell));
    }
    return out;
}

}  // namespace

// Each cell is followed by a comma, the last one too, so data lines and the title line both end in
// one. A value starting with = is wrapped in single quotes, and one containing a comma in double
// quotes.
TEST(DataSetCSVTest, PlainAndColumnFormsOfAList) {
    DataSet list(DataSet::LIST);
    list.add(dstest::record({{"a", "1"}, {"b", "2"}}));
    list.add(dstest::record({{"a", "3"}, {"b", "4"}}));
    EXPECT_EQ(toCSVString(list), "1,2,\n3,4,\n");
    std::vector<std::string> titles{"Name", "Size"}, fields{"a", "b"};
    EXPECT_EQ(toCSVString(list, titles, fields), "Name,Size,\n1,2,\n3,4,\n");

    DataSet risky(DataSet::LIST);
    risky.add(dstest::record({{"a", "=SUM(A1)"}, {"b", "x,y"}}));
    EXPECT_EQ(toCSVString(risky, titles, fields), "Name,Size,\n'=SUM(A1)',\"x,y\",\n");
    std::vector<std::string> missing{"a", "nope"};
    // A field the record lacks leaves an empty cell, so later columns keep their place. objToCSV
    // adds no line end.
    EXPECT_EQ(objToCSV(risky.get(0), missing), "'=SUM(A1)',,");
    // A plain value has no records, so only the title line is written, and null without titles
    // gives empty text.
    EXPECT_EQ(toCSVString(DataSet("v"), titles, fields), "Name,Size,\n");
    EXPECT_EQ(toCSVString(DataSet::NullDataSet), "");
}

// Each sample is used as a title and as a value in two records, so titles must get the same
// quoting and the same single quote wrapping as data.
TEST(DataSetCSVTest, StandardReaderGetsTheSameCells) {
    struct Cell {
        const char* value;
        const char* cell;  // what a reader must see
    } cells[] = {
        {"plain", "plain"},
        {"a,b", "a,b"},
        {"say \"hi\"", "say \"hi\""},
        {"two\nlines", "two\nlines"},
        {"cr\r\nlf", "cr\r\nlf"},
        {"=1+2", "'=1+2'"},
        {"+1", "'+1'"},
        {"-1", "'-1'"},
        {"@cmd", "'@cmd'"},
        {"\tx", "'\tx'"},
        {"\rx", "'\rx'"},
        {"=a,\"b\"", "'=a,\"b\"'"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    DataSet list(DataSet::LIST);
    Rows expectedColumns, expectedPlain;
    std::vector<std::string> fields, titles;
    expectedColumns.emplace_back();
    DataSet first(DataSet::OBJ, "Row");
    for (size_t i = 0; i < sizeof cells / sizeof cells[0]; ++i) {
        // With fourteen samples the names run from f0 to f13. The plain form must keep the order
        // of insertion, since sorting by name would put f10 before f2.
        std::string name = "f" + std::to_string(i);
        fields.push_back(name);
        titles.push_back(cells[i].value);
        expectedColumns[0].push_back(cells[i].cell);
        first.setAttribute(name.c_str(), DataSet(cells[i].value));
    }
    // The comma after the last cell reads back as one more, empty cell.
    expectedColumns[0].push_back("");
    list.add(first, -1, true);
    list.add(first, -1, true);
    std::vector<std::string> row;
    for (const Cell& c : cells) row.push_back(c.cell);
    row.push_back("");
    expectedColumns.push_back(row);
    expectedColumns.push_back(row);
    expectedPlain = {row, row};

    EXPECT_EQ(readWithPython(toCSVString(list, titles, fields)), hexRows(expectedColumns));
    EXPECT_EQ(readWithPython(toCSVString(list)), hexRows(expectedPlain));

    // A nested list stays inside one cell of its line.
    DataSet outer(DataSet::LIST);
    DataSet rec = dstest::record({{"name", "x"}});
    rec.setAttribute("ports", dstest::valueList({"80", "=1"}));
    outer.add(rec);
    // The inner list is written one value per line without trailing commas, and its last line
    // break belongs to the cell.
    EXPECT_EQ(readWithPython(toCSVString(outer)),
              hexRows({{"x", "80\n'=1'\n", ""}}));
}
