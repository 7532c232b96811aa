#pragma once
// The bodies of every command the clients send to the agent: a command
// object {type, name, param} in the data-set XML form. The text builders
// write it directly (CTrayIconXml); the others assemble data sets and return
// either the data set or its compact text. Qt texts enter as UTF-8, byte
// strings as they are, flags as "true"/"false". Stateless; any thread.
#include "db/DataSet.h"

#include <QString>
#include <QStringList>

#include <string>

// The encryption of the computer's backup folder.
enum E_FolderType : int {
    eRecoverableKeyEncryption = 0,  // a key the agent generates and keeps
    eSecretKeyEncryption = 1,       // the user's own passphrase
};

class FormatXml {
public:
    static std::string formatUpdateCmd();
    static std::string formatStartStopBackupCmd(const std::string& name);
    static std::string formatLogout();
    static std::string formatLoginSSOCmd(const std::string& server, const std::string& realm);
    static std::string formatConnectNowCmd();
    static std::string formatAttachFolderCmd(const std::string& sharedSecret);
    static std::string formatGenSession(bool autoLogout, const std::string& existingSession);
    static std::string formatCreateFolderCmd(E_FolderType folderType, const std::string& sharedSecret);
    static std::string formatSuspendBackupCmd(const std::string& suspend);
    static std::string formatStartupInfoCmd();
    static std::string formatGetFoldersForRefreshCmd();
    static std::string formatGetScheduleInfo();
    // The fixed 99-byte command without param.
    static std::string formatStatusReport();

    static std::string formatAnnounceCmd(const QString& userName);
    static std::string formatGetQuotaData();
    static DataSet formatGetFileStatus(const QString& path);
    static DataSet formatGetFileSynced(const QString& path, bool isDirectory);
    static std::string formatAddRemoveToBackup(const QStringList& files, const QStringList& folders, bool add);
    static std::string formatCloudSyncCommand(const QString& command, const QString& path, bool merge,
                                              const QString& name, bool isCaching);
    // Marks the caller's folderEntry itself with localFolder and
    // isDefaultPath "false" when localFolder is given.
    static DataSet formatStartSyncFolderCommand(DataSet folderEntry, bool merge, bool overrideExisting,
                                                const QString& localFolder);
    static std::string formatStopSyncFolderCommand(const QString& folderID);
    static std::string formatWriteToLog(const QString& details);
    // The password travels as a plain value of the request, over the local
    // socket only.
    static DataSet formatLoginRequest(const QString& server, const QString& username, const QString& password,
                                      const QString& serverAtRealm, const QString& activationCode,
                                      bool getReplacementCandidates, const QString& deviceToReplace,
                                      bool trustCertificate);
    static DataSet formatIsWebSso(const QString& server, bool trustCertificate);
    static DataSet formatIsPassphraseValid(const QString& sharedSecret);
    static DataSet formatGetKerberosTicket(const std::string& serverName, const std::string& realm);
    // "levels" with two or more entries, "level" with one, nothing with none.
    static DataSet formatSetLogLevel(const QStringList& levels);

    // {type, name} without param.
    static DataSet formatMethodWithNoParams(const QString& name);
    // A lone value: "true" or "false".
    static std::string formatGuiAccessLocalHostOnly(bool localHostOnly);
    // A lone value: "disabled" when suspending, else "enabled".
    static std::string formatCloudSyncSetSuspend(bool suspend);
};
