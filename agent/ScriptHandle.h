#pragma once
// Writes the scripts that the portal's configuration template carries
// (before a backup, after a backup, after the first sign-in) into script
// files of the scripts folder, and deletes them when the template or the
// device's services go away. Running them is the local backup's and the tray
// application's business.
//
// Each file is written to a temporary file in the same folder that already
// has its final owner and mode, then renamed over the target, so no reader
// ever sees a file that a group member could change: "pre-backup.sh" and
// "post-backup.sh" 0740 root:root, "post-login.sh" 0750 root and group
// "zovra" (root when that group does not exist).
//
// Main thread only, inside configuration transactions. The local-backup
// scripts module creates the process-wide instance and calls init once.
#include "db/DBListener.h"

#include <string>

class DB;

class ScriptHandle : public DBListener {
public:
    static ScriptHandle* instance();

    ScriptHandle();
    ~ScriptHandle() override;

    // The first call registers the listeners and creates empty script files
    // where none exist; later calls do nothing.
    void init(DB* db, const std::string& scriptsFolder);
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "ScriptHandle"; }

    // Removes the files written since start-up.
    void deleteScriptFiles();
    // Writes the non-empty scripts.
    void scriptCreator();

private:
    enum ScriptKind { AfterBackup, BeforeBackup, AfterSignIn, ScriptCount };

    void writeScript(ScriptKind kind, const std::string& text);

    DB* mDB = nullptr;
    std::string mTemplateSubPath;
    std::string mScripts[ScriptCount];
    bool mFirstInit = true;
    std::string mFiles[ScriptCount];
    bool mWritten[ScriptCount] = {false, false, false};
    const std::string mServicesPath = "/config/services";
    const std::string mTemplatePath = "/config/template";
};
