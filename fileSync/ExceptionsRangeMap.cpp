/*
 * Keeps sets of version numbers by exception type and device, with the range arithmetic left to
 * boost::icl. The single-version calls pass on to the range forms with both bounds equal. Lookups
 * walk the types in ascending order and stop at the first that holds the version.
 */
#include "fileSync/ExceptionsRangeMap.h"

#include <strings.h>

namespace {
bool inSpan(long long from, long long to) {
    return from <= to && from >= ExceptionsRangeMap::MIN_VERSION && to <= ExceptionsRangeMap::MAX_VERSION;
}
}  // namespace

bool ExceptionsRangeMap::insert(ExceptionsTypes::ExceptionType type, const std::string& device, long long version) {
    return insert(type, device, version, version);
}

bool ExceptionsRangeMap::insert(ExceptionsTypes::ExceptionType type, const std::string& device, long long from,
                                long long to) {
    if (!inSpan(from, to)) return false;
    // Adding 5 to 7 where 1 to 4 is held leaves the single range 1 to 7.
    mTypes[type][device].add(VersionRange(from, to));
    return true;
}

void ExceptionsRangeMap::insert(ExceptionsTypes::ExceptionType type, const DeviceMap& devices) {
    mTypes.emplace(type, devices);
}

void ExceptionsRangeMap::insert(const ExceptionsRangeMap* other) {
    if (!other || other == this) return;
    for (const auto& type : other->mTypes) {
        DeviceMap& devices = mTypes[type.first];
        for (const auto& device : type.second) devices[device.first] += device.second;
    }
}

void ExceptionsRangeMap::erase(const std::string& device, long long version) { erase(device, version, version); }

void ExceptionsRangeMap::erase(const std::string& device, long long from, long long to) {
    if (!inSpan(from, to)) return;
    for (auto& type : mTypes) {
        auto it = type.second.find(device);
        if (it == type.second.end()) continue;
        // Erasing 3 from the range 1 to 5 leaves 1 to 2 and 4 to 5.
        it->second.erase(VersionRange(from, to));
        // The loop runs over types, so removing a device entry does not disturb its iterator.
        if (it->second.empty()) type.second.erase(it);
    }
}

void ExceptionsRangeMap::update(ExceptionsTypes::ExceptionType type, const std::string& device,
                                const VersionSet& versions) {
    // Replaces whatever the device held, where insert adds to it; even an empty set is stored.
    mTypes[type][device] = versions;
}

bool ExceptionsRangeMap::isExists(const std::string& device, long long version) const {
    ExceptionsTypes::ExceptionType type;
    return isExists(device, version, type);
}

bool ExceptionsRangeMap::isExists(const std::string& device, long long version,
                                  ExceptionsTypes::ExceptionType& type) const {
    for (const auto& entry : mTypes) {
        auto it = entry.second.find(device);
        if (it != entry.second.end() && boost::icl::contains(it->second, version)) {
            type = entry.first;
            return true;
        }
    }
    // Temporary is also a real type, so callers must go by the result and not by type.
    type = ExceptionsTypes::Temporary;
    return false;
}

bool ExceptionsRangeMap::operator==(const ExceptionsRangeMap& other) const {
    if (mTypes.size() != other.mTypes.size()) return false;
    // Both maps sort alike, so equal maps pair up entry by entry; the size checks keep b and db
    // from running past their ends.
    for (auto a = mTypes.begin(), b = other.mTypes.begin(); a != mTypes.end(); ++a, ++b) {
        if (a->first != b->first || a->second.size() != b->second.size()) return false;
        for (auto da = a->second.begin(), db = b->second.begin(); da != a->second.end(); ++da, ++db) {
            if (strcasecmp(da->first.c_str(), db->first.c_str()) != 0) return false;
            if (!boost::icl::is_element_equal(da->second, db->second)) return false;
        }
    }
    return true;
}
