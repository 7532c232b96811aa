#include "agent/ScriptHandle.h"

#include "common/Exception.h"
#include "common/Users.h"
#include "db/DB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* const kScriptGroup = "zovra";
const mode_t kBackupScriptMode = 0740;
const mode_t kSignInScriptMode = 0750;

// Writes text to a new temporary file beside path with the final owner and
// mode, then renames it over path.
void installFile(const std::string& path, const std::string& text, uid_t owner, gid_t group,
                 mode_t mode) {
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0)
        throw IOException("Failed creating a temporary file for " + path + ": " + strerror(errno));
    const char* failed = nullptr;
    int error = 0;
    auto check = [&](bool ok, const char* step) {
        if (failed || ok) return;
        failed = step;
        error = errno;
    };
    size_t done = 0;
    while (!failed && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        check(n >= 0 || errno == EINTR, "writing");
    }
    check(fchown(fd, owner, group) == 0, "setting the owner of");
    check(fchmod(fd, mode) == 0, "setting the mode of");
    check(fsync(fd) == 0, "syncing");
    check(close(fd) == 0, "closing");
    if (!failed) check(rename(temp.c_str(), path.c_str()) == 0, "renaming");
    if (failed) {
        unlink(temp.c_str());
        throw IOException(std::string("Failed ") + failed + " script file " + path + ": " +
                          strerror(error));
    }
}

}  // namespace

ScriptHandle* ScriptHandle::instance() {
    static ScriptHandle* handle = new ScriptHandle;
    return handle;
}

ScriptHandle::ScriptHandle() = default;

ScriptHandle::~ScriptHandle() {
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
        if (lstat(mFiles[kind].c_str(), &st) != 0)
            writeScript(static_cast<ScriptKind>(kind), mScripts[kind]);
    }
}

void ScriptHandle::apply(DB* db, DBTransaction*, const std::string& path, DataSet data) {
    if (path == mServicesPath) {
        if (data != DataSet::NullDataSet) return;
        for (std::string& script : mScripts) script.clear();
        deleteScriptFiles();
        return;
    }
    if (path != mTemplatePath) return;
    deleteScriptFiles();
    for (std::string& script : mScripts) script.clear();
    DataSet templ = db->get(mTemplatePath, nullptr, true, false);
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
