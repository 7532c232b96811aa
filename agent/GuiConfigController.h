#pragma once
// The four "GuiSettings" commands with which the local clients read and write
// the cloud-sync settings their user interfaces show, one call each, and the
// server event "languageChanged" when the interface language changes.
// Created before the configuration is loaded, so loading raises one event.
// Main thread only: commands run in the database's command dispatch, apply
// inside configuration transactions. The database is not owned.
#include "db/CommandListener.h"
#include "db/DBListener.h"

#include <string>
#include <utility>
#include <vector>

class DB;

class GuiConfigController : public DBListener, public CommandListener {
public:
    explicit GuiConfigController(DB* db);
    ~GuiConfigController() override;

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "GuiConfigController"; }
    // Unknown commands answer the null data set.
    DataSet execute(const std::string& className, const std::string& command,
                    const std::string& path, DataSet* params, NASSession* session) override;

private:
    // Sets each (path, value) in one transaction and commits it; a refused
    // or failed commit throws Exception with the transaction's error text.
    void setInTransaction(const std::vector<std::pair<std::string, DataSet>>& changes,
                          NASSession* session);

    DB* mDB;
};
