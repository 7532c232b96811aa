#pragma once
// Edit-online: a portal user opens a portal file in a local application. The
// manager asks the portal for the file's version, downloads it into a
// per-file folder of its edit folder (<workingDir>EditFiles/<n>/<name>),
// tells the tray through server events to open it, notices edits (inotify
// on the edit folder), checks that the portal version has not moved, and
// uploads the copy back (a conflict copy when it has), retrying failed
// tries on UPLOAD_RETIES_DELAY_TABLE.
//
// One process-wide manager: createInstnace makes and starts it; no module
// of the daemon does so. Its task thread runs the restore and the main
// loop; every portal request is a transfer task whose callbacks come back
// here from the transfer's thread; delayed tries are main-loop timers.
// The manager deletes itself on its own thread when its loop ends
// (terminate); the edit folder stays, so copies with edits the portal has
// not got are never lost. A copy is deleted only when the portal has all
// of it: after a day by the clean, or when its download failed.
#include "agent/reports/AsyncTask.h"
#include "agent/reports/DirectoryWatcher.h"
#include "agent/reports/FileTransfer.h"
#include "agent/reports/FileVersionRetriever.h"
#include "agent/reports/FilesTable.h"

#include <atomic>
#include <memory>
#include <string>

class EditFilesManager : public AsyncTask {
public:
    static constexpr const char* ROOT_FOLDER_NAME = "EditFiles";
    static constexpr const char* INTERRUPT_FILE_NAME = "ZovraEditFiles";
    static constexpr unsigned MAX_UPLOAD_TRIES = 11;
    // Delay before a try, by the number of tries already made; entry 0 is
    // never used (the first try starts at once).
    static constexpr int UPLOAD_RETIES_DELAY_TABLE[MAX_UPLOAD_TRIES] = {0,   1,    10,   30,   60,  300,
                                                                        600, 1800, 3600, 3600, 3600};
    static constexpr long CLEAN_INTERVAL = 3600;
    static constexpr long KEEP_SECONDS = 86400;

    // Creates and starts the manager when there is none. Throws when the
    // configuration has no working folder.
    static EditFilesManager* createInstnace();
    static EditFilesManager* getInstnace();
    // Asks the running manager to stop; its loop ends and it deletes itself.
    static void terminate();

    // The callbacks handed to transfers: forward to the manager when there is one.
    static void fileDownloadCompleteCb(const std::string& localPath, FileTransferStatus status);
    static void fileUploadCompleteCb(const std::string& localPath, FileTransferStatus status);
    static void fileVersionCompleteCb(const FileVersionProperties& properties, const FileVersionUserData& userData,
                                      FileTransferStatus status);
    static void fileTransferProgressCb(const std::string& localPath, int percent);

    // Main thread (the portal's commands and connection state).
    void addFile(const std::string& fileHref, const std::string& folderUid);
    void handleUserConnStateChange(bool connected);
    void cancelUploadFile(const std::string& localPath);

    // The manager's own steps; public for the callbacks and for tests.
    void restoreDb();
    void scanForChanges();
    void clean();
    int getRemainTimeOfLoop();
    void preUploadFile(const std::string& localPath);
    void uploadFile(const std::string& localPath);
    bool isFileExist(const std::string& localPath);
    // A new per-file folder, or empty when none could be made.
    std::string createFileEntryDir();
    bool getFileEntryByHrefAndEtag(const std::string& serverFilePath, const std::string& eTag, std::string& path);

    void fileDownloadComplete(const std::string& localPath, FileTransferStatus status);
    void fileUploadComplete(const std::string& localPath, FileTransferStatus status);
    void fileTransferProgress(const std::string& localPath, int percent);
    void fileVersionComplete(const FileVersionProperties& properties, const FileVersionUserData& userData,
                             FileTransferStatus status);
    void handlePreDownloadFileVersion(const FileVersionProperties& properties, const FileVersionUserData& userData,
                                      FileTransferStatus status);
    void handlePreUploadFileVersion(const FileVersionProperties& properties, const FileVersionUserData& userData,
                                    FileTransferStatus status);
    void handlePostUploadFileVersion(const FileVersionProperties& properties, const FileVersionUserData& userData,
                                     FileTransferStatus status);
    void handleUploadFailed(const std::string& localPath);
    void handleDownloadFailed(const std::string& fileHref, const std::string& localPath);
    void handleAbortedUpload(const std::string& localPath);

    const std::string& rootFolder() const { return mRootFolder; }
    FilesTable& filesTable() { return mFilesTable; }

    // "<base> - Conflict On YYYY_MM_DD HH_MM_SS<extension>" for the file
    // name of href at the given local time.
    static std::string conflictName(const std::string& fileHref, time_t when);

protected:
    ~EditFilesManager() override;
    void runAsync() override;

private:
    explicit EditFilesManager(const std::string& rootFolder);
    void mainLoop();
    bool prepareRootFolder();
    void startDownload(const std::string& fileHref, const std::string& localPath);
    void sendMsgToAgent(const std::string& event, const std::string& filePath, const std::string* value = nullptr);

    static std::atomic<EditFilesManager*> sInstance;

    std::unique_ptr<DirectoryWatcher> mWatcher;
    FilesTable mFilesTable;
    std::string mRootFolder;
    // Seconds of the uptime clock: no jump at midnight or when the wall clock is set.
    long mNextCleanTime;
    long mScanTime = 0;
    std::atomic<bool> mTerminate{false};
    std::atomic<bool> mAvoidScan{false};
};
