#pragma once
// Reads ahead, for a batch of files about to be downloaded from one
// snapshot, what each download would otherwise ask for one round trip at a
// time: the map list (Get Metadata), the first map file it names (Block
// Get), and for a small file the chunks of that map file. Every request of
// a step goes out before the first reply of that step is read (a few
// requests to a write, so the portal starts on them while the rest of the
// step before is read), so a batch costs the portal link three round trips
// instead of three per file, and the portal has the requests in hand back
// to back. Map files are checked
// against their names and chunks against their ids, as the download does.
//
// A file whose read-ahead failed gets none (or only its maps): its
// download asks again and meets the failure where it always has. After a
// lost link nothing more is asked. Every request sent is read to its end,
// by the destructor at the latest, so no sequence is left open on the link.
//
// One thread; the engine and folder are borrowed and outlive the object.
#include "fileSync/FetchedMaps.h"

#include <memory>
#include <string>
#include <vector>

class CloudFile;
class CloudFolder;
class FileSync;
class KolpReceiver;

class MapReadAhead {
public:
    // A small file's chunks are read ahead only when the caller wants them.
    struct Wanted {
        const CloudFile* file;
        bool chunks;
    };
    // Files whose single map file covers at most this many bytes get their
    // chunks read ahead: a batch holds at most a window of them in memory.
    static constexpr int kSmallFileBytes = 64 * 1024;

    MapReadAhead(FileSync& sync, CloudFolder& folder, std::string snapshot);
    ~MapReadAhead();
    MapReadAhead(const MapReadAhead&) = delete;
    MapReadAhead& operator=(const MapReadAhead&) = delete;

    // The four steps, in this order, once. The records are borrowed until
    // the last step.
    void askForLists(const std::vector<Wanted>& files);
    void readListsAskForMaps();
    void readMapsAskForChunks();
    // What was read for each file, in the order asked; null where nothing was.
    std::vector<std::unique_ptr<FetchedMaps>> readChunks();

private:
    // The reply of each file's request of one step; -1 where none is out.
    using Outstanding = std::vector<int>;
    // Runs read on the reply of seq; false when that failed.
    template <typename Read>
    bool readReply(int seq, Read read);
    // Sends one request through send (which answers its sequence); -1 when
    // the link failed.
    template <typename Send>
    int ask(Send send);
    void drain(Outstanding& seqs);
    // Requests held back at most before they are sent.
    static constexpr int kSendEvery = 16;
    // Sends the requests of a step, held back in the connection's buffer
    // so that a step's requests go out in one write.
    void sendAsked();

    FileSync& mSync;
    CloudFolder& mFolder;
    const std::string mSnapshot;
    std::vector<Wanted> mFiles;
    std::vector<std::unique_ptr<FetchedMaps>> mFetched;
    Outstanding mLists;
    Outstanding mMaps;
    std::vector<Outstanding> mChunks;
    // Requests held back in the connection's buffer.
    int mUnsent = 0;
    bool mLinkLost = false;
};
