#pragma once
// The exception ranges of a folder's sync knowledge: per exception type and
// device, the versions that are known but not applied, kept as disjoint
// closed ranges that merge when they overlap or touch. Devices are one key
// whatever their letter case. A plain value without locks: the knowledge
// object that holds it guards it.
#include "common/StringUtils.h"
#include "fileSync/ExceptionsTypes.h"

#include <boost/icl/closed_interval.hpp>
#include <boost/icl/interval_set.hpp>

#include <map>
#include <string>

class ExceptionsRangeMap {
public:
    using VersionSet =
        boost::icl::interval_set<long long, std::less, boost::icl::closed_interval<long long, std::less>>;
    using VersionRange = VersionSet::interval_type;
    using DeviceMap = std::map<std::string, VersionSet, case_insensitive_less>;
    using TypeMap = std::map<ExceptionsTypes::ExceptionType, DeviceMap>;

    // Versions outside this span are refused: the ranges' arithmetic steps
    // one past each bound.
    static constexpr long long MIN_VERSION = -0x7fffffffffffffffLL;
    static constexpr long long MAX_VERSION = 0x7ffffffffffffffeLL;

    bool insert(ExceptionsTypes::ExceptionType type, const std::string& device, long long version);
    // False, and nothing added, when from > to or a bound is out of span.
    bool insert(ExceptionsTypes::ExceptionType type, const std::string& device, long long from, long long to);
    // Only when the type has no entry yet.
    void insert(ExceptionsTypes::ExceptionType type, const DeviceMap& devices);
    void insert(const ExceptionsRangeMap* other);

    // From every type that holds the device; a device left empty is removed.
    void erase(const std::string& device, long long version);
    void erase(const std::string& device, long long from, long long to);

    void update(ExceptionsTypes::ExceptionType type, const std::string& device, const VersionSet& versions);

    bool isExists(const std::string& device, long long version) const;
    // type: the lowest type that holds the version, Temporary when none does.
    bool isExists(const std::string& device, long long version, ExceptionsTypes::ExceptionType& type) const;

    void clear() { mTypes.clear(); }
    bool empty() const { return mTypes.empty(); }
    const TypeMap& types() const { return mTypes; }

    // Device keys compare without letter case, as the map does.
    bool operator==(const ExceptionsRangeMap& other) const;
    bool operator!=(const ExceptionsRangeMap& other) const { return !(*this == other); }

private:
    TypeMap mTypes;
};
