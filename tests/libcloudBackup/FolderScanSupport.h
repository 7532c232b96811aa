#pragma once
// The scan tests' fixture: a folder over a real root on disk, a scanner of
// its own on the fixture's cache, and helpers that make items and read
// rows back.
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"
#include "libcloudBackup/syncEngine/FolderRootRecord.h"
#include "tests/libcloudBackup/FolderTestEngine.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace foldertest {

class FolderScanFixture : public FolderFixture {
protected:
    void SetUp() override {
        FolderFixture::SetUp();
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        makeFolder(std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
        folder->getStatus().setStatus(0);
        scanner = SyncCacheFileSystemScanner::createSyncCacheFileSystemScanner(&info, false, writer.get());
    }
    void TearDown() override { scanner.reset(); }

    bool fullScan(bool fix4GbFiles = false) {
        return folder->folderLocalFileSystemFullScan(scanner.get(), fix4GbFiles, false);
    }
    // Items by relative name; a trailing "/" makes a directory.
    void make(const std::vector<std::string>& items) {
        for (const std::string& item : items) {
            if (item.back() == '/')
                ASSERT_EQ(0, ::mkdir(full(item.substr(0, item.size() - 1)).c_str(), 0755)) << item;
            else
                std::ofstream(full(item)) << "content of " << item;
        }
    }
    void run(const std::string& command) { ASSERT_EQ(0, ::system(command.c_str())) << command; }
    std::vector<std::string> live() {
        return rows("path || '/' || name", "folder_id = 1 AND deleted = 'false'");
    }
    std::vector<std::string> tombstones() {
        return rows("path || '/' || name", "folder_id = 1 AND deleted = 'true'");
    }
    // Every column that a scan or check may change.
    std::vector<std::string> snapshot() {
        return rows("path, name, deleted, guid_device, guid_version, gvsn_device, gvsn_version, inode, attr");
    }
    bool known(long long version) {
        return folder->getSyncKnowledge(reader.get())->isInKnowledge(FileVersion(info.getDeviceUuid(), version));
    }
    long long gvsn(const std::string& path, const std::string& name) {
        return number("SELECT gvsn_version FROM files WHERE deleted = 'false' AND path = '" + path +
                      "' AND name = '" + name + "' COLLATE BINARY;");
    }

    std::unique_ptr<SyncCacheFileSystemScanner> scanner;
};

}  // namespace foldertest
