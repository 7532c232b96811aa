// Test driver, not shipped: runs the cloud file-system operations its
// command line names against the test portal over TLS and prints one line
// per result, then "done" (or "error: <text>" and exit status 1).
//
//   cloudfs_driver --port N --ca FILE --folder ID [--version V]
//                  [--compress gzip|snappy] [--encrypt] [--block-kb N] op...
//   ops: current-snapshot | start-snapshot | put:<folder path>:<name>:<content>
//        | end-snapshot:<rc>:<msg> | list-snapshots | full-list
//        | upload:<local folder>   one snapshot with every item of the tree,
//                                  through the upload pipeline, under "Root"
//        | restore:<target>[:mode] the current snapshot's "Root" rebuilt under
//                                  target through DownloadFile; mode is an
//                                  eOverwriteMode number, 0 unless given
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/Threads.h"
#include "common/FSUtils.h"
#include "common/LocalFS.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/ChunkList.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CloudTransactionIface.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/FileSync.h"
#include "fileSync/HmacSha1.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/MissingChunksReplyBase.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TargetFolder.h"

#include <arpa/inet.h>

#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// putFile cuts the content it is given at this size: 5000 bytes become chunks of 4096 and 904
// bytes. Uploads through FileSync don't use it; their block size comes from --block-kb.
constexpr size_t kChunkSize = 4096;

// Hands out a new handler on each call. One instance in main serves both the client and every
// FileSync, so it has to outlive them.
struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

// The end of the connection needs no action here, because the worker in main tears the dispatcher
// down itself once the operations are over.
class QuietCallback : public DispatcherCallback {
public:
    void terminated() override {}
};

// A backup run without local shares: the snapshot start checks no cache.
class NoSharesTransaction : public CloudTransactionIface {
public:
    std::vector<std::pair<std::string, CloudCache*>> getCloudCaches() override { return {}; }
    CloudCache* getCloudCacheByVolName(const std::string&) override { return nullptr; }
    std::vector<std::string> getLocalShareNames() override { return {}; }
    bool getLocalFSByCloudName(const std::string&, LocalFS*&, CloudCache*&) override { return false; }
    CloudCacheIterator* list(const std::string&, bool) override { return nullptr; }
    DataSet getSelection() override { return DataSet(); }
    DataSet getBackupSets() override { return DataSet(); }
    DataSet getBackupRules() override { return DataSet(); }
    BackupSetsHandler* getBackupSetsHandler() override { return nullptr; }
    std::string getJob() override { return "driver"; }
    // The snapshot ID kept here links operations of one run: start-snapshot prints it and
    // full-list lists by it. It stays empty until something sets it.
    void setSnapshotId(const std::string& snapshot) override { mSnapshot = snapshot; }
    std::string getSnapshotId() override { return mSnapshot; }

private:
    std::string mSnapshot;
};

// The upload threads' manager of a one-run backup: counts the failures.
class DriverManager : public BackupThreadManagerIface {
public:
    // uploadTree holds this mutex while it creates both worker threads.
    std::mutex& getStartLock() override { return mStart; }
    // Both ways of finishing end in note(); the retry variant starts no new attempt here.
    void setThreadFinished(int status, const std::string& message, bool) override { note(status, message); }
    void setThreadFinishedWithRetry(int status, const std::string& message) override { note(status, message); }
    void incrementFailedLocalFiles() override { ++failed; }
    void incrementFailedFiles() override { ++failed; }

    // Atomic because the increments may come from the worker threads. uploadTree reads it after
    // joining them, so the printed number is final.
    std::atomic<int> failed{0};

private:
    // Status 0 is a normal end and prints nothing. Another status gives a line in the output but
    // leaves the failed count as it is.
    void note(int status, const std::string& message) {
        if (status != 0) std::cout << "thread ended " << status << " " << message << std::endl;
    }
    std::mutex mStart;
};

// Returns at most parts pieces, and the last one keeps any further separators:
// "put:Root:n.txt:a:b" with ':' and 4 gives "put", "Root", "n.txt" and "a:b". At least one piece
// comes back, even for an empty text, so callers may read element 0 unchecked.
std::vector<std::string> split(const std::string& text, char separator, size_t parts) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() + 1 < parts) {
        const size_t next = text.find(separator, at);
        if (next == std::string::npos) break;
        out.push_back(text.substr(at, next - at));
        at = next + 1;
    }
    out.push_back(text.substr(at));
    return out;
}

// One file: its chunks under the folder key, the missing ones put, the
// transaction committed, as the uploader does for a one-part file.
void putFile(CloudFS& client, CloudFolder& folder, const std::string& path, const std::string& name,
             const std::string& content) {
    // chunks and data grow together and share their indexes; the upload loop below relies on that
    // to find the bytes of a chunk the portal asks for.
    ChunkList chunks;
    std::vector<std::string> data;
    // Empty content runs this loop zero times, so the query goes out with an empty chunk list.
    for (size_t at = 0; at < content.size(); at += kChunkSize) {
        data.push_back(content.substr(at, kChunkSize));
        unsigned char id[HmacSha1::kDigestLength];
        // The ID is a keyed digest of the plain chunk bytes: equal bytes under the same 32-byte
        // folder key get the same ID, which is what lets the portal tell the chunks it already
        // holds.
        HmacSha1::digest(folder.getKey(), 32, data.back().data(), data.back().size(), id);
        chunks.addChunk(ChunkData(reinterpret_cast<char*>(id), static_cast<int>(data.back().size()), 0));
    }
    // 33188 is octal 100644, a regular file that its owner may write and everyone may read. Size
    // has to be the length of the whole content, not of one chunk.
    const std::string attributes = "Uid=0\nGid=0\nStMode=33188\nSize=" + std::to_string(content.size()) +
                                   "\nWriteTime=0\nType=file\n";
    const std::string mapName = "map-" + path + "-" + name;
    int txId = 0;
    // Decides which of two protocols is used. With the combined request the file description
    // travels in the query and txId stays 0 to the end; otherwise a transaction is opened first
    // and its number goes into the query, the puts and the commit.
    const bool oneRequest = client.portalMissingChunksV2();
    const TransactionFile file{path, name, attributes, FileGuidGvsn({"dev", 1}, {"dev", 1})};
    if (!oneRequest) txId = client.StartTransaction(&folder, file);
    const int seq = client.getRequestNextSeq();
    if (oneRequest)
        client.GetMissingChunksRequest2(seq, &folder, 0, mapName, &chunks, file);
    else
        client.GetMissingChunksRequest(seq, &folder, txId, 0, mapName, &chunks);
    std::unique_ptr<MissingChunksReplyBase> missing;
    {
        // The inner block destroys the receiver of the query queue before the puts open receivers
        // on the upload queue. The parsed reply is declared outside, since the loop still walks
        // it.
        std::unique_ptr<KolpReceiver> receiver(client.createSyncReplyMulti(SyncDispatcher::kReplyQueueChunkQueries));
        missing.reset(client.GetMissingChunksReply(receiver.get(), txId, oneRequest, client.getDirectStorageMode()));
    }
    int puts = 0;
    // The first call passes true and the following ones false, so the walk over the missing chunks
    // begins once and then moves on; a null pointer ends it.
    for (const ChunkData* chunk = missing->getNextElementToSend(&chunks, true); chunk;
         chunk = missing->getNextElementToSend(&chunks, false)) {
        // The index is a position in the chunk list. For 10000 bytes the chunks are 4096, 4096 and
        // 1808 long; if just the last is missing, the index is 2 and data[2] is sent.
        std::string& bytes = data[static_cast<size_t>(missing->getCurrentIndex())];
        // The ID is raw binary and may contain zero bytes, so its string is built with the
        // explicit length of 20.
        client.BlockPut(client.getRequestNextSeq(), &folder, txId, std::string(chunk->getChunkId(), 20), &bytes[0],
                        static_cast<int>(bytes.size()), nullptr);
        // Each put is followed by reading its reply, so there is one put in flight at a time and a
        // failure surfaces at the chunk that caused it.
        std::unique_ptr<KolpReceiver> reply(client.createSyncReplyMulti(SyncDispatcher::kReplyQueueUploads));
        client.CommitTransactionReply(reply.get());
        ++puts;
    }
    // Runs even when no chunk was missing, for the file itself still has to be committed.
    client.CommitTransaction(&folder, txId, 0);
    if (client.portalV4()) client.CommitTransaction(&folder, 0, 1);
    std::cout << "put " << path << "/" << name << " tx=" << txId << " missing=" << missing->getSize()
              << " puts=" << puts << std::endl;
}

// Every item of the tree, parents before their contents, in name order.
std::vector<std::string> treeItems(const std::string& root) {
    std::vector<std::string> items;
    // The iterator gives no particular order and doesn't descend into symbolic links to folders; a
    // link is listed as one item.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        items.push_back(entry.path().lexically_relative(root).string());
    // A folder's path is a prefix of the paths below it and therefore sorts before them: "a" comes
    // before "a/b". An unrelated "a-b" may fall in between, as '-' is less than '/', but the
    // parent still comes first.
    std::sort(items.begin(), items.end());
    return items;
}

// The calling thread feeds the files in while one thread sends missing blocks and another commits
// files. The order matters: open the snapshot, start the threads, upload, announce the end, join
// both threads and close the snapshot last.
void uploadTree(CloudFS& client, EncryptHandlerFactory& factory, CloudFolder& folder, NoSharesTransaction& transaction,
                const std::string& root) {
    client.StartSnapshotTransaction(&folder, &transaction, nullptr);
    LocalFS localFS(root, false);
    FileSync sync(&client, &factory, 0, nullptr, false);
    SyncProgCallback callback;
    DriverManager manager;
    sync.initThreads();
    std::thread sender, committer;
    {
        // Holding the start lock until both threads exist keeps a thread that waits for it from
        // running ahead of the other's creation.
        std::lock_guard<std::mutex> start(manager.getStartLock());
        // The lambdas refer to locals of this function, so both threads must be joined before it
        // returns.
        sender = std::thread([&] { sync.threadSendMissingBlocks(&manager, &callback, "driver"); });
        committer = std::thread([&] { sync.threadBackupCommitFiles(&manager, &callback, "driver"); });
    }
    int count = 0;
    for (const std::string& rel : treeItems(root)) {
        CloudFile file;
        FSUtils::getFileInfo((root + "/" + rel).c_str(), file.mFileInfo, false, false);
        // Splits a relative path into the cloud folder and the name: "a/b.txt" becomes "Root/a"
        // and "b.txt", while "c.txt" has no slash and becomes "Root" and "c.txt".
        const size_t slash = rel.rfind('/');
        file.mPath = slash == std::string::npos ? "Root" : "Root/" + rel.substr(0, slash);
        file.mName = slash == std::string::npos ? rel : rel.substr(slash + 1);
        // The size a file system reports for a folder is not content, so folders are sent with 0.
        file.mSize = file.mFileInfo.type == FSUtils::DIR_TYPE ? 0 : static_cast<long long>(file.mFileInfo.size);
        file.mAttributes = CloudUtils::toString(file.mFileInfo, rel, false);
        // New statistics for each item, so that the error text printed below belongs to this item
        // and not to an earlier one.
        auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
        const int rc = sync.UploadFile({&folder, rel, &file, &localFS, false, ""}, &callback, nullptr, stats);
        // A failed item is reported and the walk goes on; it still counts among the uploaded items
        // in the final line.
        if (rc != 0) std::cout << "upload " << rel << " rc=" << rc << " " << stats->getErrMsg() << std::endl;
        ++count;
    }
    // Has to come before the joins: it is how the two threads learn that no more files follow.
    sync.setUploadFinished();
    sender.join();
    committer.join();
    // Closed after the committer has been joined, so that its commits fall inside the snapshot.
    client.EndSnapshotTransaction(&folder, "0", "", true);
    std::cout << "uploaded " << count << " failed=" << manager.failed.load() << std::endl;
}

// A listed record's place under the uploaded "Root"; "" for anything else.
std::string restoredPath(const CloudFile& file) {
    // An item directly under "Root" is just its name. For "Root/a" and "b.txt" the five characters
    // of "Root/" are cut, which gives "a/b.txt". A folder such as "Rootx" matches neither test and
    // gives "".
    if (file.mPath == "Root") return file.mName;
    if (file.mPath.rfind("Root/", 0) == 0) return file.mPath.substr(5) + "/" + file.mName;
    return "";
}

void restoreTree(CloudFS& client, EncryptHandlerFactory& factory, CloudFolder& folder, const std::string& target,
                 eOverwriteMode mode) {
    // Asks the portal for the current snapshot instead of using the one kept in the transaction,
    // so a restore works in a run that started no snapshot.
    const std::string snapshot = client.GetCurrentSnapshot(&folder);
    // Sorted by relative path, which again puts folders before their contents. If a path is listed
    // twice, the later record replaces the earlier one.
    std::map<std::string, CloudFile> entries;
    {
        // The block ends the listing, and its iterator, before the first download begins on the
        // same client.
        std::unique_ptr<CloudFS::FilesIterator> files(client.GZipFullList(&folder, {"/"}, {}, snapshot, true));
        while (files->nextImpl()) {
            const std::string rel = restoredPath(*files->getCloudFile());
            if (!rel.empty()) entries[rel] = *files->getCloudFile();
        }
    }
    LocalFS localFS(target, false);
    FileSync sync(&client, &factory, 0, nullptr, false);
    std::vector<RestoreChunkData> pending;
    std::vector<std::string> folders;
    int failed = 0;
    for (auto& entry : entries) {
        const std::string& rel = entry.first;
        CloudFile& file = entry.second;
        // Caught for each entry, so one file that can't be restored doesn't stop the rest; it is
        // counted and named in the output.
        try {
            if (file.mFileInfo.type == FSUtils::DIR_TYPE) {
                // The folder is made here, with nothing but its place. Its mode, owner and time
                // wait for the last loop, which visits just the folders recorded on the next line.
                TargetFolder made(target, rel, true);
                folders.push_back(rel);
                continue;
            }
            file.mListedSize = file.mSize;
            FileSyncStatistics statistics;
            bool conflictDropped = false;
            const int rc =
                sync.DownloadFile(FileDownload{&folder, rel, &file, nullptr, &localFS, &localFS, snapshot, mode, true},
                                  DownloadSyncServices{}, nullptr, statistics, conflictDropped, pending);
            if (rc != 0) {
                std::cout << "restore " << rel << " rc=" << rc << std::endl;
                ++failed;
            }
        } catch (const Exception& e) {
            std::cout << "restore " << rel << " failed: " << e.getMessage() << std::endl;
            ++failed;
        }
    }
    // Writing into a folder moves its time: folders take theirs last, the
    // deepest first.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        // Walking the sorted list backwards visits "a/b" before "a", so setting attributes inside
        // a folder is over when the folder's own turn comes.
        const FSUtils::FileInfo& info = entries[*it].mFileInfo;
        const size_t slash = it->rfind('/');
        // An item without a slash lies directly in the target, which the empty path stands for.
        // The attributes are set by name through the parent folder.
        TargetFolder parent(target, slash == std::string::npos ? "" : it->substr(0, slash), false);
        const std::string name = slash == std::string::npos ? *it : it->substr(slash + 1);
        // If setting the mode and owner fails, the time is not tried, and the folder counts as one
        // failure.
        if (parent.setPermissions(name, info.mode, info.uid, info.gid) != 0 ||
            parent.setModifiedTime(name, info.writeTime) != 0) {
            std::cout << "restore " << *it << " attributes failed" << std::endl;
            ++failed;
        }
    }
    std::cout << "restored " << entries.size() << " failed=" << failed << std::endl;
}

void runOperation(CloudFS& client, EncryptHandlerFactory& factory, CloudFolder& folder,
                  NoSharesTransaction& transaction, const std::string& op) {
    // Four pieces suit "put", whose content may then contain colons. Operations whose last
    // argument is free text split op again with a smaller limit.
    const std::vector<std::string> parts = split(op, ':', 4);
    if (parts[0] == "current-snapshot") {
        const std::string current = client.GetCurrentSnapshot(&folder);
        std::cout << "current " << current << std::endl;
    } else if (parts[0] == "start-snapshot") {
        client.StartSnapshotTransaction(&folder, &transaction, nullptr);
        std::cout << "snapshot " << transaction.getSnapshotId() << std::endl;
    } else if (parts[0] == "put" && parts.size() == 4) {
        putFile(client, folder, parts[1], parts[2], parts[3]);
    } else if (parts[0] == "end-snapshot") {
        // Three pieces keep colons in the message: "end-snapshot:1:disk: full" gives the code "1"
        // and the message "disk: full". Missing arguments fall back to "0" and an empty message.
        const std::vector<std::string> args = split(op, ':', 3);
        DataSet result = client.EndSnapshotTransaction(&folder, args.size() > 1 ? args[1] : "0",
                                                       args.size() > 2 ? args[2] : "", true);
        // An answer without an element prints as an empty count instead of being read.
        std::cout << "ended files=" << (result.element() ? result.get("files").value("") : "") << std::endl;
    } else if (parts[0] == "upload" && parts.size() == 2) {
        uploadTree(client, factory, folder, transaction, parts[1]);
    } else if (parts[0] == "restore" && parts.size() >= 2) {
        // "restore:/t:2" restores under "/t" with mode 2, and "restore:/t" uses mode 0.
        const std::vector<std::string> args = split(op, ':', 3);
        restoreTree(client, factory, folder, args[1],
                    static_cast<eOverwriteMode>(args.size() > 2 ? std::atoi(args[2].c_str()) : 0));
    } else if (parts[0] == "list-snapshots") {
        std::map<long long, std::string> snapshots;
        client.GetListSnapshots(&folder, snapshots);
        std::cout << "snapshots";
        for (const auto& entry : snapshots) std::cout << " " << entry.first << ":" << entry.second;
        std::cout << std::endl;
    } else if (parts[0] == "full-list") {
        // Lists the snapshot remembered in this run, unlike restore, which asks for the current
        // one. The ID is empty if no earlier operation in the same command line has set it.
        std::unique_ptr<CloudFS::FilesIterator> files(client.GZipFullList(&folder, {"/"}, {}, transaction.getSnapshotId(), true));
        int count = 0;
        while (files->nextImpl()) {
            const CloudFile* file = files->getCloudFile();
            std::cout << "file " << file->getFileFullName() << " size=" << file->mSize << " md5=" << file->mMd5 << std::endl;
            ++count;
        }
        std::cout << "listed " << count << std::endl;
    } else {
        // Also reached by a known name with the wrong number of pieces, such as "put:a:b". The
        // exception ends the run, so later operations are not carried out.
        throw Exception("unknown operation " + op);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    long long folderId = 1;
    std::string ca;
    std::string version;
    // -1 means no compression, 0 gzip and 1 snappy; the sign alone decides whether the folder is
    // compressed.
    int compression = -1;
    bool encrypt = false;
    int blockKb = 64;
    std::vector<std::string> ops;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails its test and ends up among the
        // operations, where it is reported as unknown.
        if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (arg == "--ca" && i + 1 < argc) ca = argv[++i];
        else if (arg == "--folder" && i + 1 < argc) folderId = std::atoll(argv[++i]);
        else if (arg == "--version" && i + 1 < argc) version = argv[++i];
        else if (arg == "--compress" && i + 1 < argc) compression = std::string(argv[++i]) == "snappy" ? 1 : 0;
        else if (arg == "--encrypt") encrypt = true;
        else if (arg == "--block-kb" && i + 1 < argc) blockKb = std::atoi(argv[++i]);
        else ops.push_back(arg);
    }
    setMainThread();
    int status = 0;
    // Transfers run on worker threads, never on the main loop.
    std::thread worker([&] {
        // Everything the teardown needs is declared outside the try block, so it is still there
        // after an exception. Locals are destroyed in reverse order: the streams go before the
        // socket, and the socket before its context.
        SSLCtx context(eSSLv23ClientMethod);
        std::unique_ptr<SSLSocket> socket;
        SyncDispatcher* dispatcher = nullptr;
        QuietCallback callback;
        std::unique_ptr<SSLInputStream> in;
        std::unique_ptr<SSLOutputStream> out;
        try {
            context.loadTrustedCAs(ca.c_str());
            socket = std::make_unique<SSLSocket>(&context, -1);
            // The connection goes to the loopback address, which says nothing about the portal's
            // name, so the name is given separately.
            socket->setHostName("portal.test");
            // The address must be in network byte order. Ports above 32767 turn negative in the
            // cast but keep their 16 bits: 50000 becomes -15536.
            socket->SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(port));
            in = std::make_unique<SSLInputStream>(socket->getSSL());
            out = std::make_unique<SSLOutputStream>(socket->getSSL());
            dispatcher = new SyncDispatcher(nullptr);
            dispatcher->start(in.get(), out.get(), &callback);
            // The factory comes before the client that points to it, and both live inside the try
            // block, so they are gone before the dispatcher is stopped, also when an operation
            // throws.
            SSLFactory factory;
            CloudFS client(dispatcher, CloudFS::kDefaultMaxBufferedRequests, nullptr, &factory, 10);
            client.setPortalVersion(version);
            CloudFolder folder;
            // The key is fixed and 32 bytes long, the length putFile hashes with. The same content
            // thus gets the same chunk IDs in every run.
            const std::string key(32, '\x5a');
            folder.init(folderId, compression >= 0, encrypt, key.data(), MockFilesOff,
                        FolderChunking{false, blockKb, 640000}, compression >= 0 ? compression : 0, "driver");
            NoSharesTransaction transaction;
            // Operations run in command-line order and share one transaction object, so
            // "start-snapshot full-list" lists the snapshot just started.
            for (const std::string& op : ops) runOperation(client, factory, folder, transaction, op);
            std::cout << "done" << std::endl;
        } catch (const Exception& e) {
            std::cout << "error: " << e.getMessage() << std::endl;
            status = 1;
        }
        // Still null when the connection could not be made, and then there is nothing to stop. The
        // dispatcher is announced the end, loses its socket, is stopped and then destroyed, all
        // while the streams it was started with still exist.
        if (dispatcher) {
            dispatcher->aboutToStop();
            socket->closeSocket();
            dispatcher->stop();
            dispatcher->destroy();
        }
    });
    // The join also makes it valid to read status, which the worker writes without a lock.
    worker.join();
    return status;
}
