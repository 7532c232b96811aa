/*
 * Holds the default answers of a listener. The public addWatchDir drops the folder id and scan
 * number and forwards to the protected one, so a platform that needs neither overrides only that.
 */
#include "libcloudBackup/syncTransfer/FileChangeListener.h"

FileChangeListener::Watch* FileChangeListener::addWatchDir(long long, const std::string& fullPath, long long&) {
    return addWatchDir(fullPath);
}

void FileChangeListener::setWatchDirScanned(long long, long long, long long) {}

int FileChangeListener::isFileExistInFileSystem(CloudFile*) { return 0; }

int FileChangeListener::updatePathAndNameFromInodeIfExists(long long, CloudFile*) { return NO_NEWER_PATH; }

FileChangeListener::Watch* FileChangeListener::addWatchDir(const std::string&) { return nullptr; }
