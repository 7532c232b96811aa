// The portal's own sync requests read the way the request workers and the
// upload side read them: the first byte picks the reader (SetStatus,
// UploadFile with the check that keeps its file below the folder's root,
// GetSyncFiles with the split of each listed path, FileChangeLog, the
// portal's knowledge of a GetChanges or a GetExceptions request), the rest
// is the request's message. The knowledge is read by an upload task over an
// engine that holds two folders, so that known and unknown folders and the
// reduction for GetChanges are reached.
#include "common/BufferInputStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/TLVInputStream.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeForUpload.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"
#include "libcloudBackup/syncTransfer/SyncPortalRequest.h"
#include "tests/support/SourceTree.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

class FuzzModule : public SyncModule {
public:
    explicit FuzzModule(DB* db)
        : SyncModule(SyncModuleCollaborators{db}, nullptr, SyncModuleSettings{"db.xml", "/tmp", false}) {}
    CloudSync& engine() { return *mCloudSync; }
};

// Folders 1 and 2 on folders of their own; the task reads no file.
CloudSyncUploadTask* task() {
    static CloudSyncUploadTask* single = [] {
        char folder[] = "/tmp/sync_portal_request_fuzz.XXXXXX";
        if (!mkdtemp(folder)) abort();
        const std::string root = folder;
        for (const char* sub : {"/etc", "/db", "/F1", "/F2"})
            if (mkdir((root + sub).c_str(), 0755) != 0) abort();
        std::ifstream in(sourcePath("res/schema.xml"), std::ios::binary);
        std::stringstream schema;
        schema << in.rdbuf();
        std::ofstream(root + "/etc/schema.xml") << schema.str();
        Paths::setOverride(PathId::EtcDir, root + "/etc");
        Paths::setOverride(PathId::DbDir, root + "/db");
        auto* module = new FuzzModule(DB::instance());
        // The configuration loads once every module is there, as in the agent.
        DB::instance()->initPersistent(1, new DefaultCfgStoreHelper(root + "/db.xml"));
        CloudSync& engine = module->engine();
        for (long long id : {1LL, 2LL}) {
            DataSet entry(DataSet::OBJ);
            entry.setAttribute("id", DataSet(id));
            entry.setAttribute("name", DataSet(("F" + std::to_string(id)).c_str()));
            entry.setAttribute("localFolder", DataSet((root + "/F" + std::to_string(id)).c_str()));
            entry.setAttribute("isEnabled", DataSet(true));
            if (!engine.createFolderData(entry)) abort();
        }
        return new CloudSyncUploadTask(nullptr, nullptr, &engine, nullptr, nullptr, nullptr, nullptr, false);
    }();
    return single;
}

size_t readRequest(int reader, TLVInputStream& request) {
    size_t sum = 0;
    switch (reader) {
        case 0: {
            long long folderId = 0;
            if (SyncPortalRequest::readSetStatusFolder(&request, folderId)) sum += static_cast<size_t>(folderId);
            sum += static_cast<size_t>(SyncPortalRequest::readSetStatusBits(&request));
            break;
        }
        case 1: {
            sum += static_cast<size_t>(SyncPortalRequest::readFolderId(&request));
            CloudFile file;
            SyncPortalRequest::readUploadFile(&request, file);
            sum += CloudUtils::isSafeCloudRecord(file.mPath, file.mName) ? 1 : 0;
            break;
        }
        case 2: {
            sum += static_cast<size_t>(SyncPortalRequest::readFolderId(&request));
            for (const std::string& path : SyncPortalRequest::readSyncFilesPaths(&request)) {
                std::string dir;
                std::string name;
                SyncPortalRequest::splitSyncFilePath(path, dir, name);
                // The name is the part after the last separator.
                if (name.find('/') != std::string::npos) abort();
                sum += dir.size() + name.size();
            }
            break;
        }
        case 3: {
            sum += static_cast<size_t>(SyncPortalRequest::readFolderId(&request));
            const SyncPortalRequest::FileChangeLog log = SyncPortalRequest::readFileChangeLog(&request);
            sum += log.word.size() + static_cast<size_t>(log.size);
            break;
        }
        default: {
            PortalKnowledgeMap knowledge;
            task()->readPortalKnowledge(&request, knowledge, reader == 5, nullptr);
            for (const auto& entry : knowledge) {
                // Only folders the engine holds are kept.
                if (entry.first != 1 && entry.first != 2) abort();
                sum += entry.second->getVersions().size();
            }
            break;
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (gDLevel = 0, true);
    (void)quiet;
    task();
    if (size < 1) return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        ExternBufferInputStream source(&body[0], static_cast<int>(body.size()));
        TLVInputStream request(1, &source, false);
        readRequest(data[0] % 6, request);
    } catch (const Exception&) {
        // Refusing a broken request is the expected outcome.
    }
    return 0;
}
