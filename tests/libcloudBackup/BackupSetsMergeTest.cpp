// The merge of two "children" lists of selection trees, rule by rule.
#include "libcloudBackup/backup/SyncModule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "name" plain, "name+" included, "name[...]" with children, "name+[]"
// included with an empty children list.
DataSet parseEntries(const std::string& text, size_t& at);

// Reads one entry starting at the cursor and leaves the cursor on the comma, the closing bracket
// or the end of the text. In "a[x+],b" the call for "a" ends on the comma, having read "x+"
// through parseEntries.
DataSet parseEntry(const std::string& text, size_t& at) {
    size_t end = text.find_first_of("+[],", at);
    if (end == std::string::npos) end = text.size();
    DataSet entry(DataSet::OBJ, "DirEntry");
    entry.setAttribute("name", DataSet(text.substr(at, end - at).c_str()));
    at = end;
    const bool included = at < text.size() && text[at] == '+';
    if (included) ++at;
    entry.setAttribute("isIncluded", DataSet(included));
    // Children are set only when a bracket follows, so "a+" has no children attribute while "a+[]"
    // has an empty list. The two steps of the cursor skip the opening and the closing bracket.
    if (at < text.size() && text[at] == '[') {
        ++at;
        entry.setAttribute("children", parseEntries(text, at));
        ++at;
    }
    return entry;
}

// Stops on the closing bracket without consuming it, since parseEntry steps over it. At the top
// level the loop runs to the end of the text.
DataSet parseEntries(const std::string& text, size_t& at) {
    DataSet list(DataSet::LIST, "name", nullptr, true);
    while (at < text.size() && text[at] != ']') {
        list.add(parseEntry(text, at));
        if (at < text.size() && text[at] == ',') ++at;
    }
    return list;
}

DataSet children(const std::string& text) {
    // The word "null" is reserved for a missing list. An empty text gives a list without entries
    // instead.
    if (text == "null") return DataSet::NullDataSet;
    size_t at = 0;
    return parseEntries(text, at);
}

// Declared ahead because print and printEntry call each other, once for each level of the tree.
std::string print(DataSet list);

std::string printEntry(DataSet entry) {
    std::string text = entry.get("name").value("");
    if (entry.get("isIncluded").boolValue(false)) text += "+";
    DataSet below = entry.getAttributeNoThrow("children");
    // An empty list prints as "[]" and a missing one as nothing, which keeps the distinction the
    // parser makes.
    if (below != DataSet::NullDataSet) text += "[" + print(below) + "]";
    return text;
}

std::string print(DataSet list) {
    if (list == DataSet::NullDataSet) return "null";
    std::string text;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) text += (text.empty() ? "" : ",") + printEntry(*it);
    return text;
}

TEST(BackupSetsMergeTest, EachRuleOfTheMerge) {
    // The target's entries keep their places and new ones from the source follow: "a[x+]" with
    // "a+[y+]" gives "a+[x+,y+]". An included source without children drops x, as the whole of "a"
    // is then taken.
    const struct {
        const char* name;
        const char* target;
        const char* source;
        const char* merged;
    } cases[] = {
        {"no target", "null", "a+", "a+"},
        {"no source", "a+", "null", "a+"},
        {"a new entry is appended", "a+", "b[c+]", "a+,b[c+]"},
        {"an included target with children stays", "a+[x+]", "a+", "a+[x+]"},
        {"an included source without children includes all", "a[x+]", "a+", "a+"},
        {"an included source with children merges them", "a[x+]", "a+[y+]", "a+[x+,y+]"},
        {"a source that is not included merges its children", "a[x+]", "a[y+,x]", "a[x+,y+]"},
        {"an included target without children takes the source's", "a+", "a[y+]", "a+[y+]"},
        {"deeper levels merge the same way", "u[a[x+]]", "u[a[y+],b+]", "u[a[x+,y+],b+]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.merged, print(SyncModule::mergeBackupSets(children(c.target), children(c.source)))) << c.name;
}

DataSet storageFile(const char* path, const char* files, bool include, bool recursive) {
    DataSet entry(DataSet::OBJ);
    entry.setAttribute("path", DataSet(path));
    entry.setAttribute("files", DataSet(files));
    entry.setAttribute("include", DataSet(include));
    entry.setAttribute("recursive", DataSet(recursive));
    return entry;
}

// Each set as name=template directory.
std::string setsText(DataSet sets) {
    // Besides building the text, this checks what the generated sets have in common, so each set
    // that is printed has also been checked. Only the first template directory appears in the
    // text.
    std::string text;
    for (DataSet::Iterator it = sets.begin(); !it.atEnd(); ++it) {
        DataSet set = *it;
        EXPECT_STREQ("FilterBackupSet", set.getClass());
        EXPECT_TRUE(set.get("isEnabled").boolValue());
        EXPECT_STREQ("AND", set.get("booleanFunction").value());
        EXPECT_TRUE(set.get("directoryTree/isIncluded").boolValue());
        text += std::string(text.empty() ? "" : " ") + set.get("name").value() + "=" +
                set.get("templateDirectories").get(0).value();
    }
    return text;
}

TEST(BackupSetsMergeTest, StorageFilesBecomeIncludeAndExcludeSets) {
    DataSet files(DataSet::LIST);
    files.add(storageFile("/A", "x.db", true, true));
    files.add(storageFile("/B", "*.log", true, false));
    files.add(storageFile("/C", "cache", false, true));
    files.add(storageFile("/D", "*.tmp", true, true));
    files.add(storageFile("/E", "y.db", true, false));
    DataSet includes(DataSet::LIST, "name");
    DataSet excludes(DataSet::LIST, "name");
    SyncModule::storageFileSets(files, includes, excludes);
    EXPECT_EQ("ApplicationRuleAdditional0=/A/*/x.db ApplicationRule0=/A/x.db ApplicationRule1=/B/*.log "
              "ApplicationRule3=/D/*.tmp ApplicationRule4=/E/y.db",
              setsText(includes));
    EXPECT_EQ("ApplicationRuleAdditional1=/B/*/*.log ApplicationRule2=/C/cache", setsText(excludes));
}

}  // namespace
