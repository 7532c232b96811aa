#pragma once
// The shipped schema for the task tests: installed alone as the running
// schema (the status and schedule texts), or behind a database of its own on
// a temporary etc folder (the "/proc" paths read through the database).
#include "common/Paths.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "libagent/ConsumersManager.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tasktest {

inline std::string shippedSchemaFile() { return sourcePath("res/schema.xml"); }

// The shipped schema as the running one for the life of the object; loaded
// once per test binary.
class ShippedSchema {
public:
    ShippedSchema() { Schema::setInstance(load()); }
    ~ShippedSchema() { Schema::setInstance(nullptr); }
    ShippedSchema(const ShippedSchema&) = delete;
    ShippedSchema& operator=(const ShippedSchema&) = delete;

private:
    static Schema* load() {
        static TiXmlDocument* document = nullptr;
        static Schema* schema = nullptr;
        if (!schema) {
            document = new TiXmlDocument(shippedSchemaFile().c_str());
            if (!document->LoadFile()) throw std::runtime_error("cannot load res/schema.xml");
            schema = new Schema(document->RootElement());
        }
        return schema;
    }
};

// DB::instance() on the shipped schema in a private etc folder; deleted
// again, with the path overrides, when the object goes.
class TempDatabase {
public:
    TempDatabase() {
        std::ifstream in(shippedSchemaFile(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (::mkdir((mTemp / "etc").c_str(), 0755) != 0 || ::mkdir((mTemp / "db").c_str(), 0755) != 0)
            throw std::runtime_error("cannot create the database folders");
        mTemp.writeFile("etc/schema.xml", text.str());
        Paths::setOverride(PathId::EtcDir, mTemp / "etc");
        Paths::setOverride(PathId::DbDir, mTemp / "db");
        db = DB::instance();
    }
    ~TempDatabase() {
        close();
        Paths::clearOverrides();
    }
    // Deletes the database now (its engine deletes the "/proc" suppliers),
    // with the process's event consumers, which bind to the database of
    // their first use: the next test's database gets its own.
    void close() {
        ConsumersManager::resetInstance();
        delete db;
        db = nullptr;
    }
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    DataSet read(const std::string& path) { return db->get(path, nullptr, false, false); }

    DB* db = nullptr;

private:
    TempDir mTemp;
};

}  // namespace tasktest
