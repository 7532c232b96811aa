/*
 * Runs the read-ahead as rounds of requests and replies, where each step consumes the sequence
 * numbers left by the one before and files those for the next. Index i means the same file in
 * mFiles, mFetched, mLists, mMaps and mChunks. ask() and readReply() turn failures into -1 or
 * false and share mLinkLost, which stops further requests but not the reading of replies already
 * due. A sequence number is replaced by -1 as it is taken, so the destructor drains just the
 * replies nobody read.
 */
#include "fileSync/MapReadAhead.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSync.h"
#include "fileSync/GetBlockOp.h"
#include "fileSync/GetMapFileByName_Op.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/KolpSender.h"
#include "fileSync/ReplyDrainer.h"
#include "fileSync/TLVInputStream.h"

#include <utility>

namespace {

// True when the file's map list opens with a map file to read ahead.
bool opensWithMapFile(const FetchedMaps* fetched) {
    // fetched is null when the file's list reply could not be read.
    return fetched && !fetched->list.empty() && fetched->list.front().isMap;
}

// True when the whole file is one small map file, whose chunks may be read ahead.
bool isSmallFile(const FetchedMaps& fetched) {
    // The limit is inclusive: a single map file of size 65536 qualifies, 65537 does not.
    return fetched.list.size() == 1 && fetched.list.front().isMap &&
           fetched.list.front().size <= MapReadAhead::kSmallFileBytes;
}

}  // namespace

MapReadAhead::MapReadAhead(FileSync& sync, CloudFolder& folder, std::string snapshot)
    : mSync(sync), mFolder(folder), mSnapshot(std::move(snapshot)) {}

MapReadAhead::~MapReadAhead() {
    // After a complete run the entries are all -1 or cleared, and nothing is read here.
    drain(mLists);
    drain(mMaps);
    for (Outstanding& seqs : mChunks) drain(seqs);
}

// Runs send unless the link is already lost. A failed send is logged and answered with -1, which
// the steps store like any other result and later skip, so callers need no error handling of their
// own.
template <typename Send>
int MapReadAhead::ask(Send send) {
    if (mLinkLost) return -1;
    int seq = -1;
    try {
        seq = send();
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "MapReadAhead: nothing more asked for: %s\n", e.getFullText().c_str());
        mLinkLost = true;
        return -1;
    }
    // The portal starts on what is asked while the rest of the step's
    // replies are read, instead of waiting for the whole step.
    if (++mUnsent >= kSendEvery) sendAsked();
    return seq;
}

void MapReadAhead::askForLists(const std::vector<Wanted>& files) {
    mFiles = files;
    mFetched.resize(files.size());
    // -1 marks "no reply due", so the destructor can run after any step, even when the later ones
    // were never reached.
    mLists.assign(files.size(), -1);
    mMaps.assign(files.size(), -1);
    mChunks.assign(files.size(), Outstanding());
    CloudFS& client = *mSync.getCloudFS();
    for (size_t i = 0; i < files.size(); ++i) {
        mLists[i] = ask([&] {
            GetMapFileByName_Op op(&client, nullptr, &mFolder, files[i].file->mPath, files[i].file->mName, mSnapshot);
            op.execute(KolpSender::Flush::Later);
            return op.getSeq();
        });
    }
    // Sends the remainder below kSendEvery: with 40 files, ask() has flushed after the 16th and
    // 32nd request, and this sends the last 8.
    sendAsked();
}

void MapReadAhead::readListsAskForMaps() {
    CloudFS& client = *mSync.getCloudFS();
    for (size_t i = 0; i < mLists.size(); ++i) {
        // Marked as taken before the read, so a reply that fails here is not read a second time by
        // drain().
        const int seq = std::exchange(mLists[i], -1);
        if (seq < 0) continue;
        auto fetched = std::make_unique<FetchedMaps>();
        const bool read = readReply(seq, [&](KolpReceiver& receiver) {
            FileSync::handleMapFileNameReply(receiver, mFiles[i].file->mName, fetched->list);
            receiver.close();
        });
        // mFetched[i] stays null, and with no map request filed the later steps pass this file
        // over.
        if (!read) continue;
        mFetched[i] = std::move(fetched);
        // Asked at once, while the portal still answers the later lists.
        if (!opensWithMapFile(mFetched[i].get())) continue;
        mMaps[i] = ask([&] {
            GetBlockOp op(&client, nullptr, &mFolder, BLOCK_TYPE_MAP_FILE, mFetched[i]->list.front().name, false);
            op.execute(KolpSender::Flush::Later);
            return op.getSeq();
        });
    }
    sendAsked();
}

void MapReadAhead::readMapsAskForChunks() {
    CloudFS& client = *mSync.getCloudFS();
    for (size_t i = 0; i < mMaps.size(); ++i) {
        const int seq = std::exchange(mMaps[i], -1);
        if (seq < 0) continue;
        auto list = std::make_unique<ChunkList>();
        // A map request is filed only after mFetched[i] was set with a non-empty list, so neither
        // this dereference nor front() below needs a check.
        FetchedMaps& fetched = *mFetched[i];
        const bool read = readReply(seq, [&](KolpReceiver& receiver) {
            FileSync::readMapFileReply(mFolder, fetched.list.front().name, receiver, *list);
        });
        // The file keeps its map list but gets no map file, and no chunks are asked for it.
        if (!read) continue;
        fetched.mapFiles.push_back(std::move(list));
        if (!mFiles[i].chunks || !isSmallFile(fetched)) continue;
        const ChunkList& chunks = *fetched.mapFiles.front();
        for (int c = 0; c < chunks.getCount(); ++c) {
            const std::string id(chunks.findChunkByIndex(c)->getChunkId(), ChunkMetaData::kChunkIdLength);
            const int chunkSeq = ask([&] {
                GetBlockOp op(&client, nullptr, &mFolder, BLOCK_TYPE_CHUNK, id, false);
                op.execute(KolpSender::Flush::Later);
                return op.getSeq();
            });
            // A -1 is stored too: position c must stay the chunk's index in the map file, since
            // readChunks() looks up the identifier by it.
            mChunks[i].push_back(chunkSeq);
        }
    }
    sendAsked();
}

void MapReadAhead::sendAsked() {
    // The count restarts even when the flush fails; after that mLinkLost keeps ask() from adding
    // more.
    mUnsent = 0;
    if (mLinkLost) return;
    try {
        mSync.getCloudFS()->flushRequests();
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "MapReadAhead: the requests asked could not be sent: %s\n", e.getFullText().c_str());
        mLinkLost = true;
    }
}

std::vector<std::unique_ptr<FetchedMaps>> MapReadAhead::readChunks() {
    // Four times the average block size in bytes: 512 KB gives 2097152. One buffer serves all the
    // chunks, and each is copied out before the next is read.
    const int capacity = mFolder.getAverageBlockSizeKb() * 4096;
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(capacity)]);
    for (size_t i = 0; i < mChunks.size(); ++i) {
        // Must come before the line below: a file without chunk requests may have no FetchedMaps
        // or no map file at all.
        if (mChunks[i].empty()) continue;
        const ChunkList& chunks = *mFetched[i]->mapFiles.front();
        std::vector<std::string> bytes;
        bool whole = true;
        for (size_t c = 0; c < mChunks[i].size(); ++c) {
            const int seq = std::exchange(mChunks[i][c], -1);
            const char* id = chunks.findChunkByIndex(static_cast<int>(c))->getChunkId();
            // The loop goes on after a failed chunk, so the replies still due for this file are
            // taken off the link as well.
            const bool read = seq >= 0 && readReply(seq, [&](KolpReceiver& receiver) {
                const int length = mSync.readGetChunkReply(&mFolder, id, receiver, buffer.get(), capacity, true);
                bytes.emplace_back(buffer.get(), static_cast<size_t>(length));
            });
            whole = whole && read;
        }
        mChunks[i].clear();
        // Chunks are told apart by position alone, and a failed one leaves no gap in bytes, so an
        // incomplete set is dropped rather than handed over shifted.
        if (whole) mFetched[i]->firstMapChunks = std::move(bytes);
    }
    // Hands the results over and leaves the object without them, which is why the steps run once.
    return std::move(mFetched);
}

// An IOException marks the link lost and ends further asking; any other Exception costs just this
// reply. The receiver is deleted on either path, which closes it if read did not.
template <typename Read>
bool MapReadAhead::readReply(int seq, Read read) {
    try {
        std::unique_ptr<KolpReceiver> receiver(mSync.getCloudFS()->createSyncReply(seq));
        read(*receiver);
        return true;
    } catch (const IOException& e) {
        DlogFunc(DLOG_DEBUG, "MapReadAhead: the link is gone: %s\n", e.getFullText().c_str());
        mLinkLost = true;
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "MapReadAhead: left to the download: %s\n", e.getFullText().c_str());
    }
    return false;
}

// An abandoned reply is read to its end, so that its sequence completes.
void MapReadAhead::drain(Outstanding& seqs) {
    for (int& seq : seqs) {
        if (seq < 0) continue;
        try {
            // The entry is cleared before the call, so a failure here does not leave it marked as
            // due.
            std::unique_ptr<KolpReceiver> receiver(mSync.getCloudFS()->createSyncReply(std::exchange(seq, -1)));
            TLVInputStream reply(receiver->getSeq(), receiver->getStream(), false);
            ReplyDrainer::readToEnd(reply);
            receiver->close();
        } catch (...) {
            // Everything is caught, since this runs from the destructor, and one unreadable reply
            // must not keep the rest from being drained.
            DlogFunc(DLOG_DEBUG, "MapReadAhead: an abandoned reply could not be read\n");
        }
    }
}
