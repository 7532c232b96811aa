#include "fileSync/MapReadAhead.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSync.h"
#include "fileSync/GetBlockOp.h"
#include "fileSync/GetMapFileByName_Op.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/ReplyDrainer.h"
#include "fileSync/TLVInputStream.h"

#include <utility>

namespace {

// True when the file's map list opens with a map file to read ahead.
bool opensWithMapFile(const FetchedMaps* fetched) {
    return fetched && !fetched->list.empty() && fetched->list.front().isMap;
}

}  // namespace

MapReadAhead::MapReadAhead(CloudFS& client, CloudFolder& folder, std::string snapshot)
    : mClient(client), mFolder(folder), mSnapshot(std::move(snapshot)) {}

MapReadAhead::~MapReadAhead() {
    drain(mLists);
    drain(mMaps);
}

void MapReadAhead::askForLists(const std::vector<const CloudFile*>& files) {
    mFiles = files;
    mFetched.resize(files.size());
    mLists.assign(files.size(), -1);
    mMaps.assign(files.size(), -1);
    for (size_t i = 0; i < files.size() && !mLinkLost; ++i) {
        try {
            GetMapFileByName_Op op(&mClient, nullptr, &mFolder, files[i]->mPath, files[i]->mName, mSnapshot);
            op.execute();
            mLists[i] = op.getSeq();
        } catch (const Exception& e) {
            DlogFunc(DLOG_DEBUG, "MapReadAhead: no more map lists asked for: %s\n", e.getFullText().c_str());
            mLinkLost = true;
        }
    }
}

void MapReadAhead::readListsAskForMaps() {
    for (size_t i = 0; i < mLists.size(); ++i) {
        const int seq = std::exchange(mLists[i], -1);
        if (seq < 0) continue;
        auto fetched = std::make_unique<FetchedMaps>();
        const bool read = readReply(seq, [&](KolpReceiver& receiver) {
            FileSync::handleMapFileNameReply(receiver, mFiles[i]->mName, fetched->list);
            receiver.close();
        });
        if (!read) continue;
        mFetched[i] = std::move(fetched);
        // Asked at once, while the portal still answers the later lists.
        if (!opensWithMapFile(mFetched[i].get()) || mLinkLost) continue;
        try {
            GetBlockOp op(&mClient, nullptr, &mFolder, BLOCK_TYPE_MAP_FILE, mFetched[i]->list.front().name, false);
            op.execute();
            mMaps[i] = op.getSeq();
        } catch (const Exception& e) {
            DlogFunc(DLOG_DEBUG, "MapReadAhead: no more map files asked for: %s\n", e.getFullText().c_str());
            mLinkLost = true;
        }
    }
}

std::vector<std::unique_ptr<FetchedMaps>> MapReadAhead::readMaps() {
    for (size_t i = 0; i < mMaps.size(); ++i) {
        const int seq = std::exchange(mMaps[i], -1);
        if (seq < 0) continue;
        auto list = std::make_unique<ChunkList>();
        const bool read = readReply(seq, [&](KolpReceiver& receiver) {
            FileSync::readMapFileReply(mFolder, mFetched[i]->list.front().name, receiver, *list);
        });
        if (read) mFetched[i]->mapFiles.push_back(std::move(list));
    }
    return std::move(mFetched);
}

template <typename Read>
bool MapReadAhead::readReply(int seq, Read read) {
    try {
        std::unique_ptr<KolpReceiver> receiver(mClient.createSyncReply(seq));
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
            std::unique_ptr<KolpReceiver> receiver(mClient.createSyncReply(std::exchange(seq, -1)));
            TLVInputStream reply(receiver->getSeq(), receiver->getStream(), false);
            ReplyDrainer::readToEnd(reply);
            receiver->close();
        } catch (...) {
            DlogFunc(DLOG_DEBUG, "MapReadAhead: an abandoned reply could not be read\n");
        }
    }
}
