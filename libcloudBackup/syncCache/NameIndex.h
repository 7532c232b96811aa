#pragma once
// Which of a directory's rows holds a name, byte for byte, in one probe:
// a scan asks it for every item it lists. Open addressing over the rows'
// positions; the names are borrowed from the caller's rows and must stay
// unchanged until the next rebuild. The first of equal names is kept.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

class NameIndex {
public:
    // name(i) gives the name of row i of count.
    template <typename NameOf>
    void rebuild(size_t count, NameOf name) {
        size_t capacity = 8;
        while (capacity < 2 * count) capacity *= 2;
        mSlots.assign(capacity, kEmpty);
        mNames.clear();
        mNames.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            mNames.push_back(name(i));
            size_t& slot = mSlots[position(mNames.back())];
            if (slot == kEmpty) slot = i;
        }
    }

    std::optional<size_t> find(std::string_view name) const {
        if (mSlots.empty()) return std::nullopt;
        const size_t slot = mSlots[position(name)];
        if (slot == kEmpty) return std::nullopt;
        return slot;
    }

private:
    static constexpr size_t kEmpty = SIZE_MAX;

    // The slot holding name, else the empty one where it would go; the
    // table is never more than half full.
    size_t position(std::string_view name) const {
        const size_t mask = mSlots.size() - 1;
        for (size_t at = std::hash<std::string_view>()(name) & mask;; at = (at + 1) & mask) {
            const size_t slot = mSlots[at];
            if (slot == kEmpty || mNames[slot] == name) return at;
        }
    }

    std::vector<size_t> mSlots;
    std::vector<std::string_view> mNames;
};
