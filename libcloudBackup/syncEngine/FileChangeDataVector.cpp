/*
 * Keeps the queue's list and its three maps in step. Entries are indexed after they enter the list
 * and unindexed before they leave it or change place, and a running arrival number ties the maps
 * to queue order.
 */
#include "libcloudBackup/syncEngine/FileChangeDataVector.h"

#include <algorithm>
#include <limits>

FileChangeDataVector::iterator FileChangeDataVector::push_back(std::unique_ptr<FileChangeData> entry) {
    iterator position = mEntries.insert(mEntries.end(), std::move(entry));
    index(position);
    return position;
}

FileChangeDataVector::iterator FileChangeDataVector::erase(iterator position) {
    unindex(position);
    return mEntries.erase(position);
}

// Takes a new number each time, so an entry moved to the end also counts as the newest at its
// place.
void FileChangeDataVector::index(iterator position) {
    const FileChangeData& entry = **position;
    const uint64_t arrival = mNextArrival++;
    mArrival[&entry] = arrival;
    // The added slash lets prefix "a/" find paths "a" and "a/b" but not "ab".
    mByPlace.emplace(PlaceKey(entry.path + "/", entry.name, arrival), position);
    if (entry.action == eFileChange_move_from) mMoveFroms.emplace(MoveFromKey(entry.pairingKey, arrival), position);
}

// Rebuilds the keys from the entry's current fields, so it must run before path, name or pairing
// key change; otherwise stale iterators stay in the maps. For entries that are not move-froms, the
// second erase finds nothing.
void FileChangeDataVector::unindex(iterator position) {
    const FileChangeData& entry = **position;
    auto arrival = mArrival.find(&entry);
    mByPlace.erase(PlaceKey(entry.path + "/", entry.name, arrival->second));
    mMoveFroms.erase(MoveFromKey(entry.pairingKey, arrival->second));
    mArrival.erase(arrival);
}

FileChangeDataVector::iterator FileChangeDataVector::findNewestAt(const std::string& path, const std::string& name) {
    // Lands just past the newest entry at this place: with arrivals 3 and 7, one step back gives
    // 7. That step may also reach another place, hence the comparison below.
    auto after = mByPlace.upper_bound(PlaceKey(path + "/", name, std::numeric_limits<uint64_t>::max()));
    if (after == mByPlace.begin()) return end();
    --after;
    const PlaceKey& key = after->first;
    return std::get<0>(key) == path + "/" && std::get<1>(key) == name ? after->second : end();
}

std::vector<FileChangeDataVector::iterator> FileChangeDataVector::entriesUnder(const std::string& prefix) {
    std::vector<std::pair<uint64_t, iterator>> found;
    // Paths sharing a prefix are neighbours in the map, so the walk ends at the first that
    // differs.
    for (auto it = mByPlace.lower_bound(PlaceKey(prefix, std::string(), 0));
         it != mByPlace.end() && std::get<0>(it->first).compare(0, prefix.size(), prefix) == 0; ++it)
        found.emplace_back(std::get<2>(it->first), it->second);
    // The map yields place order; arrival numbers restore queue order.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<iterator> out;
    out.reserve(found.size());
    for (const auto& entry : found) out.push_back(entry.second);
    return out;
}
