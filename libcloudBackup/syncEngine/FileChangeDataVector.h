#pragma once
// A synced folder's queue of local changes in arrival order, indexed by
// place and by pending move-from, so that pairing, cancelling and the
// re-pathing under a renamed folder find their entries without walking the
// whole queue: a burst of n events costs O(n log n).
// Owns its entries; erasing one deletes it. Iterators stay valid until
// their entry is erased. Not locked: its FolderData serialises the calls.
#include "libcloudBackup/syncEngine/FileChangeData.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class FileChangeDataVector {
public:
    using Entries = std::list<std::unique_ptr<FileChangeData>>;
    using iterator = Entries::iterator;

    iterator begin() { return mEntries.begin(); }
    iterator end() { return mEntries.end(); }
    bool empty() const { return mEntries.empty(); }
    size_t size() const { return mEntries.size(); }

    iterator push_back(std::unique_ptr<FileChangeData> entry);
    // Removes and deletes the entry; the position of the one that followed.
    iterator erase(iterator position);
    // The newest entry at exactly (path, name), else end().
    iterator findNewestAt(const std::string& path, const std::string& name);
    // The oldest pending move-from with this key that accepts takes, else
    // end().
    template <typename Accepts>
    iterator findOldestMoveFrom(long long pairingKey, Accepts accepts) {
        for (auto found = mMoveFroms.lower_bound(MoveFromKey(pairingKey, 0));
             found != mMoveFroms.end() && found->first.first == pairingKey; ++found)
            if (accepts(**found->second)) return found->second;
        return end();
    }
    // The entries whose path + "/" begins with prefix, in queue order.
    std::vector<iterator> entriesUnder(const std::string& prefix);
    // Lets update change the entry's place, then moves it to the end.
    template <typename Update>
    void changeAndMoveToEnd(iterator position, Update update) {
        unindex(position);
        update(**position);
        mEntries.splice(mEntries.end(), mEntries, position);
        index(position);
    }

private:
    // (path + "/", name, arrival number): the prefix and place look-ups
    // are ranges of one ordered map.
    using PlaceKey = std::tuple<std::string, std::string, uint64_t>;
    using MoveFromKey = std::pair<long long, uint64_t>;

    void index(iterator position);
    void unindex(iterator position);

    Entries mEntries;
    std::map<const FileChangeData*, uint64_t> mArrival;
    std::map<PlaceKey, iterator> mByPlace;
    std::map<MoveFromKey, iterator> mMoveFroms;
    uint64_t mNextArrival = 0;
};
