/*
 * Builds each request body by one of two routes. Simple commands go through textCommand or
 * namedTextCommand, which write markup piece by piece into a fresh CTrayIconXml, so the order of
 * calls is the order of the output and every opened element must be closed by hand. The others
 * call commandWithParam, fill the param object through the handle it returns, and then give back
 * either the whole command or its text. Nothing is kept between calls, and values are not checked
 * here.
 */
#include "cli/FormatXml.h"

#include "cli/CTrayIconXml.h"

namespace {

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// A text command: the name, then the param object the filler writes.
template <class Fill>
std::string textCommand(void (CTrayIconXml::*name)(), Fill fill) {
    // The start call opens the command object and the member function names it; param is then
    // opened, filled and closed. The final "</obj>" ends the command object itself, so nothing may
    // be written after it.
    CTrayIconXml xml;
    xml.StartNewUserDefinedXml();
    (xml.*name)();
    xml.StartAttParamObj();
    fill(xml);
    xml.CloseObjAtt();
    xml.AddMarkup("</obj>");
    return xml.GetXml();
}

// An empty filler still yields a param object, just one with no members.
std::string textCommand(void (CTrayIconXml::*name)()) {
    return textCommand(name, [](CTrayIconXml&) {});
}

// For commands named by plain text: the name is written as an attribute of the command object, so
// it must come before param is opened.
std::string namedTextCommand(const std::string& name) {
    CTrayIconXml xml;
    xml.StartNewUserDefinedXml();
    xml.AddNewAtt("name", name);
    xml.StartAttParamObj();
    xml.CloseObjAtt();
    xml.AddMarkup("</obj>");
    return xml.GetXml();
}

// Flags inside a param object travel as text, not as a boolean DataSet.
const char* flag(bool value) { return value ? "true" : "false"; }

// The text is handed over as a C string, so it ends at the first NUL byte.
void setText(DataSet& object, const char* member, const std::string& text) {
    object.set(member, DataSet(text.c_str()));
}

// A null or empty text leaves the member out altogether. Use setText where the agent is to get an
// empty value.
void setIfSet(DataSet& object, const char* member, const QString& text) {
    if (!text.isEmpty()) setText(object, member, utf8(text));
}

// Only type and name are set, so the result is already a full command for methods that take no
// param.
DataSet command(const std::string& name) {
    DataSet cmd(DataSet::OBJ);
    setText(cmd, "type", "user-defined");
    setText(cmd, "name", name);
    return cmd;
}

// The command object and its param object of the given class, which the
// caller fills through the returned handle.
DataSet commandWithParam(const std::string& name, const char* paramClass, DataSet& cmd) {
    // Whatever cmd held before is replaced. The param must be stored before it is fetched: callers
    // write through the fetched handle and then return cmd, so the handle has to refer to the
    // object inside cmd and not to a separate one.
    cmd = command(name);
    cmd.set("param", DataSet(DataSet::OBJ, paramClass));
    return cmd.get("param");
}

// Order and duplicates are kept. No entries give an empty list, not a missing one.
DataSet valueList(const QStringList& entries) {
    DataSet list(DataSet::LIST);
    for (const QString& entry : entries) list.add(DataSet(utf8(entry).c_str()));
    return list;
}

// Callers take the text last, after the param is filled; a member set later would not be in it.
std::string text(const DataSet& data) { return DataSet::toXML(data, false, false); }

}  // namespace

// Unlike formatStatusReport, which names the command by the same call, this one carries an empty
// param object.
std::string FormatXml::formatUpdateCmd() { return textCommand(&CTrayIconXml::StatusReportCmd); }

// The name is the command itself, so the caller decides between start and stop by what it passes.
std::string FormatXml::formatStartStopBackupCmd(const std::string& name) { return namedTextCommand(name); }

std::string FormatXml::formatLogout() { return textCommand(&CTrayIconXml::LogoutCmd); }

std::string FormatXml::formatLoginSSOCmd(const std::string& server, const std::string& realm) {
    // The filler runs before textCommand returns, so capturing the arguments by reference is
    // sound.
    return textCommand(&CTrayIconXml::LoginCmd, [&](CTrayIconXml& xml) {
        xml.AddNewAtt("server", server);
        xml.AddNewAtt("realm", realm);
        xml.AddNewAtt("useUserCredentials", "true");
    });
}

std::string FormatXml::formatConnectNowCmd() { return textCommand(&CTrayIconXml::ConnectNowCmd); }

std::string FormatXml::formatAttachFolderCmd(const std::string& sharedSecret) {
    return textCommand(&CTrayIconXml::AttachFolderCmd,
                       [&](CTrayIconXml& xml) { xml.AddNewAtt("sharedSecret", sharedSecret); });
}

// Written out in full because the command has a plain text name and also param members;
// namedTextCommand covers only the first.
std::string FormatXml::formatGenSession(bool autoLogout, const std::string& existingSession) {
    CTrayIconXml xml;
    xml.StartNewUserDefinedXml();
    xml.AddNewAtt("name", "genGUISession");
    xml.StartAttParamObj();
    xml.AddNewAtt("existingSession", existingSession);
    xml.AddNewAtt("autoLogout", flag(autoLogout));
    xml.CloseObjAtt();
    xml.AddMarkup("</obj>");
    return xml.GetXml();
}

std::string FormatXml::formatCreateFolderCmd(E_FolderType folderType, const std::string& sharedSecret) {
    return textCommand(&CTrayIconXml::CreateFolderCmd, [&](CTrayIconXml& xml) {
        // The passphrase is sent only for eSecretKeyEncryption and ignored for
        // eRecoverableKeyEncryption. Any other value writes neither member and leaves param empty.
        if (folderType == eRecoverableKeyEncryption) {
            xml.AddNewAtt("encryptionMode", "RecoverableKeyEncryption");
        } else if (folderType == eSecretKeyEncryption) {
            xml.AddNewAtt("encryptionMode", "SecretKeyEncryption");
            xml.AddNewAtt("sharedSecret", sharedSecret);
        }
    });
}

std::string FormatXml::formatSuspendBackupCmd(const std::string& suspend) {
    // The text goes out as given; it does not pass through flag(), so the caller chooses the
    // wording.
    return textCommand(&CTrayIconXml::SuspendCmd, [&](CTrayIconXml& xml) { xml.AddNewAtt("suspend", suspend); });
}

std::string FormatXml::formatStartupInfoCmd() { return namedTextCommand("getStartupInfo"); }

std::string FormatXml::formatGetFoldersForRefreshCmd() { return textCommand(&CTrayIconXml::GetUpdatedFoldersList); }

std::string FormatXml::formatGetScheduleInfo() {
    // This is a database command, and its param is a list of paths instead of an object. That is
    // why the param markup is written by hand and textCommand is not used.
    CTrayIconXml xml;
    xml.StartNewDbDefinedXml();
    xml.GetGetMultiCmd();
    xml.AddMarkup("<att id=\"param\"><list>");
    // The backup settings whole: a path below them fails while they are null
    // (no backup folder yet).
    xml.AddVal("/config/cloudbackup");
    xml.AddVal("/config/template");
    // Closes in reverse order what was opened: the list, the param attribute, then the command
    // object.
    xml.AddMarkup("</list></att></obj>");
    return xml.GetXml();
}

std::string FormatXml::formatStatusReport() {
    CTrayIconXml xml;
    // No param is opened here, so the command object is all that is left to close.
    xml.StartNewUserDefinedXml();
    xml.StatusReportCmd();
    xml.AddMarkup("</obj>");
    return xml.GetXml();
}

std::string FormatXml::formatAnnounceCmd(const QString& userName) {
    DataSet cmd;
    DataSet param = commandWithParam("createServiceForUser", "createServiceForUserParam", cmd);
    // Without a user name the param object is still sent, with its class and no members.
    setIfSet(param, "userName", userName);
    return text(cmd);
}

std::string FormatXml::formatGetQuotaData() {
    DataSet cmd;
    DataSet param = commandWithParam("getFolderData", "getFolderDataParam", cmd);
    setText(param, "isCloudFolder", "false");
    return text(cmd);
}

DataSet FormatXml::formatGetFileStatus(const QString& path) {
    DataSet cmd;
    DataSet param = commandWithParam("getFileStatus", "FileStatusParams", cmd);
    setText(param, "path", utf8(path));
    return cmd;
}

DataSet FormatXml::formatGetFileSynced(const QString& path, bool isDirectory) {
    DataSet cmd;
    DataSet param = commandWithParam("getFileSynced", "FileStatusParams", cmd);
    setText(param, "path", utf8(path));
    // The caller says whether the path is a folder; the file system is not consulted.
    setText(param, "isDirectory", flag(isDirectory));
    return cmd;
}

std::string FormatXml::formatAddRemoveToBackup(const QStringList& files, const QStringList& folders, bool add) {
    DataSet cmd;
    // The flag picks the command name, and both lists are sent even when empty. With add false,
    // files {"/a"} and no folders, the command is "exclude" with a list of one file and an empty
    // folder list.
    DataSet param = commandWithParam(add ? "add" : "exclude", "BackupListUpdateParams", cmd);
    param.set("files", valueList(files));
    param.set("folders", valueList(folders));
    return text(cmd);
}

std::string FormatXml::formatCloudSyncCommand(const QString& command, const QString& path, bool merge,
                                              const QString& name, bool isCaching) {
    // The match is case-sensitive. For any other command merge, name and isCaching are ignored and
    // only the path is sent. The parameter also hides the helper command() in this body, which is
    // reached through commandWithParam.
    const bool adding = command == QLatin1String("addToCloudSync");
    DataSet cmd;
    DataSet param = commandWithParam(utf8(command), adding ? "AddToCloudSyncParams" : "CloudSyncParams", cmd);
    setText(param, "path", utf8(path));
    if (adding) {
        setText(param, "merge", flag(merge));
        setText(param, "isCaching", flag(isCaching));
        setIfSet(param, "name", name);
    }
    return text(cmd);
}

DataSet FormatXml::formatStartSyncFolderCommand(DataSet folderEntry, bool merge, bool overrideExisting,
                                                const QString& localFolder) {
    // The entry is marked before it is put into the param. With no localFolder it goes out as it
    // came, including any localFolder or isDefaultPath it already has.
    if (!localFolder.isEmpty()) {
        setText(folderEntry, "localFolder", utf8(localFolder));
        setText(folderEntry, "isDefaultPath", "false");
    }
    DataSet cmd;
    DataSet param = commandWithParam("startSyncingFolder", "StartSyncingFolderParams", cmd);
    param.set("folderEntry", folderEntry);
    setText(param, "merge", flag(merge));
    setText(param, "overrideExisting", flag(overrideExisting));
    return cmd;
}

std::string FormatXml::formatStopSyncFolderCommand(const QString& folderID) {
    DataSet cmd;
    DataSet param = commandWithParam("stopSyncingFolder", "SyncedFolderParams", cmd);
    setText(param, "folderID", utf8(folderID));
    return text(cmd);
}

std::string FormatXml::formatWriteToLog(const QString& details) {
    DataSet cmd;
    DataSet param = commandWithParam("writeToLog", "writeToLogParams", cmd);
    setText(param, "details", utf8(details));
    return text(cmd);
}

DataSet FormatXml::formatLoginRequest(const QString& server, const QString& username, const QString& password,
                                      const QString& serverAtRealm, const QString& activationCode,
                                      bool getReplacementCandidates, const QString& deviceToReplace,
                                      bool trustCertificate) {
    DataSet cmd;
    DataSet param = commandWithParam("attachServer", "AttachParams", cmd);
    // This flag is sent in both states, while the members set by setIfSet appear only when given.
    setText(param, "getReplacementCandidates", flag(getReplacementCandidates));
    setIfSet(param, "server", server);
    setIfSet(param, "username", username);
    setIfSet(param, "password", password);
    // Sent only when true; a refusal to trust shows as a missing member, not as "false".
    if (trustCertificate) setText(param, "trustCertificate", "true");
    // Comes after the plain server, so that this server is the one set last. "host@REALM" gives
    // server "host" and realm "REALM"; "host" alone gives an empty realm; a part after a second
    // '@' is not used. The text is not empty here, so split returns at least one part and at(0) is
    // valid.
    if (!serverAtRealm.isEmpty()) {
        const QStringList parts = serverAtRealm.split(QLatin1Char('@'));
        setText(param, "useUserCredentials", "true");
        setText(param, "server", utf8(parts.at(0)));
        setText(param, "realm", parts.size() > 1 ? utf8(parts.at(1)) : std::string());
    }
    setIfSet(param, "activationCode", activationCode);
    setIfSet(param, "deviceToReplace", deviceToReplace);
    return cmd;
}

DataSet FormatXml::formatIsWebSso(const QString& server, bool trustCertificate) {
    DataSet cmd;
    DataSet param = commandWithParam("isWebSsoEnabled", "IsWebSsoEnabledParam", cmd);
    setText(param, "server", utf8(server));
    if (trustCertificate) setText(param, "trustCertificate", "true");
    return cmd;
}

DataSet FormatXml::formatIsPassphraseValid(const QString& sharedSecret) {
    DataSet cmd;
    DataSet param = commandWithParam("isPassphraseValid", "isPassphraseValidParams", cmd);
    setText(param, "sharedSecret", utf8(sharedSecret));
    return cmd;
}

DataSet FormatXml::formatGetKerberosTicket(const std::string& serverName, const std::string& realm) {
    DataSet cmd;
    DataSet param = commandWithParam("getKerbTicket", "GetKerbTicketParam", cmd);
    setText(param, "serverName", serverName);
    // Both texts are byte strings already and need no utf8() conversion.
    setText(param, "realm", realm);
    return cmd;
}

DataSet FormatXml::formatSetLogLevel(const QStringList& levels) {
    DataSet cmd;
    DataSet param = commandWithParam("debug", "DebugParams", cmd);
    // With no levels the param stays an object of its class without members.
    if (levels.size() == 1)
        setText(param, "level", utf8(levels.at(0)));
    else if (levels.size() > 1)
        param.set("levels", valueList(levels));
    return cmd;
}

DataSet FormatXml::formatMethodWithNoParams(const QString& name) { return command(utf8(name)); }

// A real boolean DataSet, unlike the text that flag() gives inside a param.
std::string FormatXml::formatGuiAccessLocalHostOnly(bool localHostOnly) { return text(DataSet(localHostOnly)); }

std::string FormatXml::formatCloudSyncSetSuspend(bool suspend) {
    return text(DataSet(suspend ? "disabled" : "enabled"));
}
