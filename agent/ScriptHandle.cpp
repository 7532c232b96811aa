/*
 * Mirrors three script texts of the configuration template into files. init sets the file names,
 * registers for the services and template paths and creates files that are absent. After that
 * apply does the work: it deletes the files written from a template, reads the texts again and
 * writes those that are not empty. mScripts, mFiles and mWritten are all indexed by the script
 * kind.
 */
#include "agent/ScriptHandle.h"

#include "common/DurableFile.h"
#include "common/Exception.h"
#include "common/Users.h"
#include "db/DB.h"

#include <sys/stat.h>

namespace {

const char* const kScriptGroup = "zovra";
const mode_t kBackupScriptMode = 0740;
// Unlike the backup scripts, this one may also be run by its group, not just read.
const mode_t kSignInScriptMode = 0750;

// The script appears whole with its final owner and mode, or not at all.
void installFile(const std::string& path, const std::string& text, uid_t owner, gid_t group, mode_t mode) {
    const DurableFile::Result written = DurableFile::write(path, text, {mode, owner, group});
    if (!written) throw IOException("Failed writing script file " + path + ": " + written.describe());
}

}  // namespace

ScriptHandle* ScriptHandle::instance() {
    // Held by a plain pointer, so the instance is not destroyed with the other statics at exit.
    static ScriptHandle* handle = new ScriptHandle;
    return handle;
}

ScriptHandle::ScriptHandle() = default;

ScriptHandle::~ScriptHandle() {
    // Without init there is no database and nothing was registered.
    if (!mDB) return;
    mDB->unregisterListener(mTemplatePath, *this, false);
    mDB->unregisterListener(mServicesPath, *this, false);
}

void ScriptHandle::init(DB* db, const std::string& scriptsFolder) {
    if (!mFirstInit) return;
    mFirstInit = false;
    mTemplateSubPath = "/macScripts";
    mDB = db;
    mDB->registerListener(mServicesPath, *this, false);
    mDB->registerListener(mTemplatePath, *this, false);
    mFiles[AfterBackup] = scriptsFolder + "/" + "post-backup" + ".sh";
    mFiles[BeforeBackup] = scriptsFolder + "/" + "pre-backup" + ".sh";
    mFiles[AfterSignIn] = scriptsFolder + "/" + "post-login" + ".sh";
    for (int kind = AfterBackup; kind < ScriptCount; ++kind) {
        struct stat st;
        // lstat does not follow links, so even a dangling symbolic link counts as existing and is
        // left alone. Files made here do not set mWritten, so deleteScriptFiles does not touch
        // them.
        if (lstat(mFiles[kind].c_str(), &st) != 0)
            writeScript(static_cast<ScriptKind>(kind), mScripts[kind]);
    }
}

void ScriptHandle::apply(DB* db, DBTransaction*, const std::string& path, DataSet data) {
    if (path == mServicesPath) {
        // Only the removal of the services matters; any other change to them leaves the scripts as
        // they are.
        if (data != DataSet::NullDataSet) return;
        for (std::string& script : mScripts) script.clear();
        deleteScriptFiles();
        return;
    }
    if (path != mTemplatePath) return;
    // The old files go first, so a script that the new template no longer carries does not stay
    // behind.
    deleteScriptFiles();
    for (std::string& script : mScripts) script.clear();
    DataSet templ = db->get(mTemplatePath, nullptr, true, false);
    // A missing level hands its null value on to the next step, which ends with three empty texts
    // and no file written.
    DataSet scripts = templ == DataSet::NullDataSet ? templ : templ.getPathNoThrow("/scripts");
    DataSet mac = scripts == DataSet::NullDataSet ? scripts : scripts.getPathNoThrow(mTemplateSubPath);
    if (mac != DataSet::NullDataSet) {
        mac.getOptionalStringVal("beforeBackup", mScripts[BeforeBackup]);
        mac.getOptionalStringVal("afterBackup", mScripts[AfterBackup]);
        mac.getOptionalStringVal("afterFirtSignIn", mScripts[AfterSignIn]);
    }
    scriptCreator();
}

void ScriptHandle::scriptCreator() {
    for (ScriptKind kind : {AfterBackup, AfterSignIn, BeforeBackup}) {
        if (mScripts[kind].empty()) continue;
        writeScript(kind, mScripts[kind]);
        // Set after the write, since writeScript throws on failure and a file that was not
        // installed must not be marked.
        mWritten[kind] = true;
    }
}

void ScriptHandle::deleteScriptFiles() {
    for (ScriptKind kind : {AfterBackup, AfterSignIn, BeforeBackup})
        if (mWritten[kind]) remove(mFiles[kind].c_str());
}

void ScriptHandle::writeScript(ScriptKind kind, const std::string& text) {
    if (kind != AfterSignIn) {
        installFile(mFiles[kind], text, 0, 0, kBackupScriptMode);
        return;
    }
    unsigned gid = 0;
    ZVGroupNameToGID(kScriptGroup, &gid);
    installFile(mFiles[kind], text, 0, gid, kSignInScriptMode);
}
