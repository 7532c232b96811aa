// Listings, deletes and knowledge requests of the cloud file-system client.
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/SyncKnowledge_IF.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"

namespace {

// Sends listing, delete, folder and knowledge requests to the portal and decodes their replies.
// The methods share one pattern: sendRequest writes the body through a lambda and returns a
// sequence number, and the reply is then opened by that number. Short replies are read and closed
// on the spot, while listings return a FilesIterator that takes over the open reply and decodes
// one file record per step. The body fields and reply tags are positional, so writes and reads
// must keep their order.
void writeU32(TLVOutputStream& out, long long value) { TLVOutputStream::writeInt(static_cast<int>(value), &out); }

long long toNumber(const std::string& text) {
    long long value = 0;
    StringUtils::s2i64(text, value);
    return value;
}

// An empty list still writes its container, so the fields after it keep their place in the
// message.
void writeTagList(TLVOutputStream& out, int containerTag, int entryTag, const std::vector<std::string>& paths) {
    std::unique_ptr<TLVOutputStream> container = out.writeTagStream(containerTag, false);
    // Copied on purpose: removeDirSeperator edits its argument, and the caller's list must stay as
    // it was. "/docs/a/" is sent as "docs/a".
    for (std::string path : paths) container->writeTag(entryTag, CloudFS::removeDirSeperator(path));
    container->close();
}

}  // namespace

// Edits path in place and also returns a copy, so callers may use either. At most one slash is
// taken from each end: "//a//" becomes "/a/".
std::string CloudFS::removeDirSeperator(std::string& path) {
    if (path == CLOUD_DIR_SEP) {
        path.clear();
    } else if (!path.empty()) {
        if (path.front() == '/') path.erase(0, 1);
        // Checked again because the erase above may have emptied the string, and back() on an
        // empty string is undefined.
        if (!path.empty() && path.back() == '/') path.pop_back();
    }
    return path;
}

// The path goes out as given, without the separator stripping that GZipList does. No body is read
// from the reply, and 0 is the only return value, so it carries no information about the result.
int CloudFS::DeleteFile(CloudFolder* folder, std::string path, std::string name) {
    const int seq = sendRequest(MSG_DELETE_FILE, kReplyTimeout, [&](TLVOutputStream& out, int s) {
        KOLP_TRACE("REQ START - Delete File - seq=%d path=%s name=%s\n", s, path.c_str(), name.c_str());
        writeU32(out, folder->getFolderId());
        out.writeTag(TAG_PATH, path);
        out.writeTag(TAG_NAME, name);
    });
    KOLP_TRACE("REQ END - Delete File - seq=%d path=%s name=%s\n", seq, path.c_str(), name.c_str());
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - Delete File - seq=%d path=%s name=%s\n", seq, path.c_str(), name.c_str());
    reply.close();
    KOLP_TRACE("RESP END - Delete File - seq=%d path=%s name=%s\n", seq, path.c_str(), name.c_str());
    return 0;
}

int CloudFS::SetFolder(std::string folderName) {
    BACKUP_TRACE("SetFolder: send set folder command to cloud. Folder=%s\n", folderName.c_str());
    const int seq = sendRequest(MSG_SET_FOLDER, kReplyTimeout, [&](TLVOutputStream& out, int s) {
        KOLP_TRACE("REQ START - Set Folder - seq=%d name=%s\n", s, folderName.c_str());
        out.writeTag(TAG_FOLDER_NAME, folderName);
    });
    KOLP_TRACE("REQ END - Set Folder - seq=%d name=%s\n", seq, folderName.c_str());
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - Set Folder - seq=%d name=%s\n", seq, folderName.c_str());
    // The id is the reply's body, so it has to be read before the reply is closed.
    const int id = static_cast<int>(reply.message->readUnsignedInt());
    reply.close();
    KOLP_TRACE("RESP END - Set Folder - seq=%d name=%s id=%d\n", seq, folderName.c_str(), id);
    return id;
}

// Passes no stream, so the iterator builds its own over the receiver, and turns sync fields off,
// so guid, version and deletion tags are not expected in the records. The receiver is released
// only after construction, which keeps it owned if the constructor throws.
CloudFS::FilesIterator* CloudFS::listReply(int seq) {
    std::unique_ptr<KolpReceiver> receiver(createSyncReply(seq));
    auto* iterator = new FilesIterator(receiver.get(), false, nullptr, true, nullptr);
    receiver.release();
    return iterator;
}

CloudFS::FilesIterator* CloudFS::GZipList(CloudFolder* folder, std::string path, std::string snapshot, bool recursive) {
    // The return value is dropped because path itself is changed; the trace and the request below
    // both use the stripped form. An empty result is traced as "all".
    removeDirSeperator(path);
    BACKUP_TRACE("CloudFS::GZipList: Get gzip list - path '%s' snapshotID '%s'\n", path.empty() ? "all" : path.c_str(),
                 snapshot.c_str());
    const int seq = sendRequest(MSG_GZIP_LIST, kListReplyTimeout, [&](TLVOutputStream& out, int s) {
        KOLP_TRACE("REQ START - GZIP List - seq=%d path=%s snapshot=%s, recursive=%d\n", s, path.c_str(),
                   snapshot.c_str(), recursive ? 1 : 0);
        writeU32(out, folder->getFolderId());
        out.writeTag(TAG_PATH, path);
        out.writeTag(TAG_SNAPSHOT, snapshot);
        TLVOutputStream::writeShort(recursive ? 1 : 0, &out);
    });
    KOLP_TRACE("REQ END - GZIP List - seq=%d path=%s snapshot=%s, recursive=%d\n", seq, path.c_str(), snapshot.c_str(),
               recursive ? 1 : 0);
    return listReply(seq);
}

CloudFS::FilesIterator* CloudFS::GZipFullList(CloudFolder* folder, const std::vector<std::string>& folderPaths,
                                              const std::vector<std::string>& filePaths, std::string snapshot,
                                              bool recursive) {
    BACKUP_TRACE("CloudFS::GZipFullList: Get gzip full list -  snapshotID '%s'\n", snapshot.c_str());
    const int seq = sendRequest(MSG_GZIP_FULL_LIST, kListReplyTimeout, [&](TLVOutputStream& out, int s) {
        KOLP_TRACE("REQ START - GZIP Full List - seq=%d snapshot=%s recursive=%d\n", s, snapshot.c_str(),
                   recursive ? 1 : 0);
        writeU32(out, folder->getFolderId());
        writeTagList(out, TAG_FOLDER_PATHS, TAG_PATH, folderPaths);
        // Files are tagged TAG_NAME inside their container, folders TAG_PATH, though both hold
        // stripped paths.
        writeTagList(out, TAG_FILES, TAG_NAME, filePaths);
        out.writeTag(TAG_SNAPSHOT, snapshot);
        TLVOutputStream::writeShort(recursive ? 1 : 0, &out);
    });
    KOLP_TRACE("REQ END - GZIP Full List - seq=%d snapshot=%s recursive=%d\n", seq, snapshot.c_str(), recursive ? 1 : 0);
    return listReply(seq);
}

CloudFS::FilesIterator* CloudFS::getSyncCloudFile(long long folderId, std::vector<std::string> paths,
                                                  SyncKnowledge_IF& portalKnowledge) {
    BACKUP_TRACE("CloudFS::getSyncCloudFile: Get cloud file\n");
    const int seq = sendRequest(MSG_GET_SYNC_CLOUD_FILE, kReplyTimeout, [&](TLVOutputStream& out, int s) {
        KOLP_TRACE("REQ START - Get sync cloud file - seq=%d\n", s);
        writeU32(out, folderId);
        writeTagList(out, TAG_FOLDER_PATHS, TAG_PATH, paths);
    });
    KOLP_TRACE("REQ END - Get sync cloud file - seq=%d\n", seq);
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - Get sync cloud file - seq=%d\n", seq);
    // The knowledge comes before the file list in the stream, so it must be consumed before the
    // iterator looks for the list.
    portalKnowledge.readCloudSyncKnowledgeFromStream(this, reply.message.get());
    auto* iterator = new FilesIterator(reply.receiver.get(), true, reply.message.get(), true, nullptr);
    reply.receiver.release();
    reply.message.release();
    return iterator;
}

// The folder id travels as decimal text inside a list container, unlike the binary id of the
// listing requests. The list holds exactly one id, which getPortalKnowledge relies on when it
// rejects a reply with more data. The caller has to open the reply with the returned number.
int CloudFS::sendGetPortalKnowledgeRequest(long long folderId) {
    const int seq = sendRequest(MSG_GET_PORTAL_KNOWLEDGE, kNoReplyTimeout, [&](TLVOutputStream& out, int s) {
        KOLP_TRACE("REQ START - Get portal knowledge - seq=%d\n", s);
        std::unique_ptr<TLVOutputStream> folders = out.writeTagStream(TAG_FOLDER_LIST, false);
        folders->writeTag(TAG_FOLDER_ID, std::to_string(folderId));
        folders->close();
    });
    KOLP_TRACE("REQ END - Get portal knowledge - seq=%d\n", seq);
    return seq;
}

void CloudFS::getPortalKnowledge(long long folderId, SyncKnowledge_IF& knowledge) {
    const int seq = sendGetPortalKnowledgeRequest(folderId);
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - Get portal knowledge - seq=%d\n", seq);
    {
        // The block destroys this nested stream before the outer message is used again for the end
        // check.
        std::unique_ptr<InputStream> folderData(reply.message->readMsg(TAG_FOLDER_DATA, false));
        if (!folderData) throw Exception("Failed reading folder data tag");
        auto* data = static_cast<TLVInputStream*>(folderData.get());
        // Read only to move past the id, as the knowledge follows it.
        data->readTag(TAG_FOLDER_ID, false);
        knowledge.readCloudSyncKnowledgeFromStream(this, data);
    }
    if (!reply.message->eof()) throw Exception("Portal returned information for more than one folder");
    reply.close();
    KOLP_TRACE("RESP END - Get portal knowledge - seq=%d\n", seq);
}

// Adds to versions and never overwrites: emplace keeps an existing entry, and the keys ignore
// case. If "PC1" with 5 is followed by "pc1" with 9, the map keeps 5.
void CloudFS::readVersionsVectorFromPortal(TLVInputStream* in,
                                           std::map<std::string, long long, case_insensitive_less>& versions) {
    std::unique_ptr<InputStream> vector(in->readMsg(TAG_VERSIONS_VECTOR, false));
    if (!vector) throw Exception("Failed to read version vector stream");
    auto* entries = static_cast<TLVInputStream*>(vector.get());
    while (!entries->eof()) {
        const std::string device = entries->readTag(TAG_GVSN_DEVICE, false);
        const long long version = toNumber(entries->readTag(TAG_GVSN_VERSION, false));
        versions.emplace(device, version);
    }
}

// Writes device and version pairs in the layout that readVersionsVectorFromPortal reads back; an
// empty map gives an empty vector.
void CloudFS::sendVersionsVectorToPortal(TLVOutputStream* out,
                                         const std::map<std::string, long long, case_insensitive_less>& versions) {
    std::unique_ptr<TLVOutputStream> vector = out->writeTagStream(TAG_VERSIONS_VECTOR, false);
    for (const auto& entry : versions) {
        vector->writeTag(TAG_GVSN_DEVICE, entry.first);
        vector->writeTag(TAG_GVSN_VERSION, std::to_string(entry.second));
    }
    vector->close();
}

// With a null stream, receiver must be valid, because the stream is then built from it. The next
// message is kept only if it is TAG_FILES; otherwise mList stays null and the iteration ends at
// once.
CloudFS::FilesIterator::FilesIterator(KolpReceiver* receiver, bool withSyncFields, TLVInputStream* stream,
                                      bool ownsReply, CloudSyncCounters* counters)
    : mReceiver(receiver),
      mStream(stream),
      mWithSyncFields(withSyncFields),
      mOwnsReply(ownsReply),
      mOwnsStream(stream == nullptr),
      mCounters(counters) {
    std::unique_ptr<TLVInputStream> made;
    if (!mStream) {
        made = std::make_unique<TLVInputStream>(receiver->getSeq(), receiver->getStream(), false);
        mStream = made.get();
    }
    if (!mStream->eof()) {
        int type = 0;
        std::unique_ptr<TLVInputStream> list = mStream->readMsg(&type, true);
        if (type == TAG_FILES) mList = std::move(list);
    }
    // Until here made guards the new stream, since a throwing constructor never reaches the
    // destructor; from now on mOwnsStream makes the destructor delete it.
    made.release();
}

CloudFS::FilesIterator::~FilesIterator() {
    // Torn down from the inside out: the list came from the stream, and the stream may read from
    // the receiver.
    mList.reset();
    if (mOwnsReply || mOwnsStream) delete mStream;
    if (mOwnsReply && mReceiver) {
        // An exception leaving a destructor would end the program, so a failed close is only
        // logged, and the receiver is still deleted afterwards.
        try {
            mReceiver->close();
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to close list reply: %s\n", e.what());
        }
        delete mReceiver;
    }
}

// Decodes one record into mFile, reading the tags in wire order. A record of another type than
// TAG_DATA ends the iteration just as the end of the list does.
bool CloudFS::FilesIterator::nextImpl() {
    if (!mList || mList->eof()) return false;
    int type = 0;
    std::unique_ptr<TLVInputStream> record = mList->readMsg(&type, false);
    if (type != TAG_DATA) return false;
    CloudFile& file = *mFile;
    file.mPath = record->readTag(TAG_PATH, false);
    file.mName = record->readTag(TAG_NAME, false);
    file.mMd5 = record->readTag(TAG_MD5, false);
    file.mAttributes = record->readTag(TAG_ATTRIBUTES, false);
    // Set first, so the type has a defined value before toStruct works on the attributes.
    file.mFileInfo.type = FSUtils::NO_INFO;
    CloudUtils::toStruct(file.mAttributes, file.mFileInfo);
    file.mSize = static_cast<long long>(file.mFileInfo.size);
    // These tags follow the attributes only in replies with sync fields. Without them this method
    // leaves guid, version, deletion flag and date untouched.
    if (mWithSyncFields) {
        const FileGuidGvsn stamps = FileGuidGvsn::readTags(*record);
        file.mGuid = stamps.guid;
        file.mGvsn = stamps.gvsn;
        file.mDeleted = record->readTag(TAG_DELETED, false) == "true";
        // mSize was taken earlier and is not reset: a deleted file whose attributes say 4096 keeps
        // mSize 4096 while mFileInfo.size becomes 0.
        if (file.mDeleted) file.mFileInfo.size = 0;
        file.mModifiedDate = toNumber(record->readTag(TAG_MODIFIED_TIME, false));
    }
    record->readString(record.get());
    return true;
}
