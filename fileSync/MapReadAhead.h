#pragma once
// Reads ahead, for a batch of files about to be downloaded from one
// snapshot, what each download would otherwise ask for one round trip at a
// time before its first chunk: the map list (Get Metadata) and the first
// map file it names (Block Get). Every request of a step goes out before
// the first reply of that step is read, so a batch costs the portal link two
// round trips instead of two per file, and the portal has the requests in
// hand back to back. Map files are checked against their names as always;
// the chunks stay for the downloads, which check each one.
//
// A file whose read-ahead failed gets none: its download asks again and
// meets the failure where it always has. After a lost link nothing more is
// asked. Every request sent is read to its end, by the destructor at the
// latest, so no sequence is left open on the link.
//
// One thread; the client and folder are borrowed and outlive the object.
#include "fileSync/FetchedMaps.h"

#include <memory>
#include <string>
#include <vector>

class CloudFile;
class CloudFolder;
class CloudFS;
class KolpReceiver;

class MapReadAhead {
public:
    MapReadAhead(CloudFS& client, CloudFolder& folder, std::string snapshot);
    ~MapReadAhead();
    MapReadAhead(const MapReadAhead&) = delete;
    MapReadAhead& operator=(const MapReadAhead&) = delete;

    // The three steps, in this order, once. The records are borrowed until
    // the last step.
    void askForLists(const std::vector<const CloudFile*>& files);
    void readListsAskForMaps();
    // What was read for each file, in the order asked; null where nothing was.
    std::vector<std::unique_ptr<FetchedMaps>> readMaps();

private:
    // The reply of each file's request of one step; -1 where none is out.
    using Outstanding = std::vector<int>;
    // Runs read on the reply of seq; false when that failed.
    template <typename Read>
    bool readReply(int seq, Read read);
    void drain(Outstanding& seqs);

    CloudFS& mClient;
    CloudFolder& mFolder;
    const std::string mSnapshot;
    std::vector<const CloudFile*> mFiles;
    std::vector<std::unique_ptr<FetchedMaps>> mFetched;
    Outstanding mLists;
    Outstanding mMaps;
    bool mLinkLost = false;
};
