// Every "Log" class of the shipped schema, written as a record and read back
// through the event log's query field by field: the record layout is the
// schema's, whatever code writes it.
#include "common/DetailString.h"
#include "db/SchemaClass.h"
#include "tests/support/LoggerTestSupport.h"

#include <algorithm>
#include <map>
#include <utility>

using logtest::QuietTrace;
using logtest::TestLogger;

namespace {
Schema* shippedSchema() {
    static TiXmlDocument* document = nullptr;
    static Schema* schema = nullptr;
    if (!schema) {
        document = new TiXmlDocument(sourcePath("res/schema.xml").c_str());
        if (!document->LoadFile()) throw std::runtime_error("cannot load res/schema.xml");
        schema = new Schema(document->RootElement());
    }
    return schema;
}

// A class's own fields (those "Log" does not have) in the schema's order.
std::vector<std::string> recordFields(SchemaClass* cls, SchemaClass* log) {
    std::vector<std::pair<int, std::string>> own;
    for (const auto& field : cls->fields)
        if (!log->fields.count(field.first)) own.emplace_back(field.second.order, field.first);
    std::sort(own.begin(), own.end());
    std::vector<std::string> names;
    for (const auto& field : own) names.push_back(field.second);
    return names;
}

// A value that needs the details escapes and names its field and class.
std::string valueOf(const std::string& cls, const std::string& field) {
    return cls + " " + field + " a:b\\c";
}
}  // namespace

TEST(LogRecordTable, EveryLogClassReadsBackFieldByField) {
    QuietTrace quiet;
    Schema* schema = shippedSchema();
    TestLogger logger(LOG_SOURCE_AGENT, schema);
    // Debug entries and the deep audit are stored only when asked for.
    logger->SetMinLogSeverity(7);
    logger->getAsyncLogger()->mDeepAuditLogs = true;
    SchemaClass* log = schema->getClass("Log");
    std::map<int, SchemaClass*> byCode;
    for (const auto& entry : schema->classes) {
        SchemaClass* cls = entry.second;
        if (!cls->isExtends(log)) continue;
        const int code = std::stoi(cls->getMeta("code", nullptr));
        EXPECT_TRUE(byCode.emplace(code, cls).second) << "two classes log code " << code;
        std::string details;
        bool first = true;
        bool allPresent = true;
        std::string missing;
        for (const std::string& field : recordFields(cls, log))
            addToString(details, field.c_str(), valueOf(cls->name, field), first, true, allPresent, missing);
        logger->Log(code, "table", details);
    }
    ASSERT_FALSE(byCode.empty());
    ASSERT_TRUE(logger.waitFor("username = 'table'", static_cast<long long>(byCode.size())));

    DataSet result = logger->Query(0, 7, 0, -1, 100, false, "", "", 0);
    DataSet entries = result.get("logs");
    std::map<int, int> seen;
    for (DataSet::Iterator it = entries.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        if (std::string(entry.get("username").value()) != "table") continue;
        SchemaClass* found = schema->getClass(entry.getClass());
        ASSERT_NE(nullptr, found) << entry.getClass();
        const int code = std::stoi(found->getMeta("code", nullptr));
        ++seen[code];
        ASSERT_EQ(found, byCode[code]) << "code " << code << " read back as " << found->name;
        for (const std::string& field : recordFields(found, log)) {
            ASSERT_TRUE(entry.isExist(field.c_str())) << found->name << "." << field;
            EXPECT_EQ(valueOf(found->name, field), entry.get(field.c_str()).value()) << found->name << "." << field;
        }
    }
    for (const auto& code : byCode) EXPECT_EQ(1, seen[code.first]) << code.second->name;
}
