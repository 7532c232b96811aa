/*
 * Writes version vectors and exception ranges as nested delimited text and reads them back. In the
 * exceptions text '#' parts the types, '.' ends a type name, ',' parts devices, ':' ends a device
 * name, ';' parts ranges and '-' joins the two bounds. The parsers split in that same order,
 * outermost first, and pass over pieces they cannot read. Closing is signalled by exception, so a
 * stopped call leaves a partial result in the caller's object.
 */
#include "libcloudBackup/syncCache/KnowledgeText.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include <vector>

namespace {
std::vector<std::string> split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    StringUtils::tokenize(text, parts, separators);
    return parts;
}

// Only what the builder writes: decimal digits with an optional sign.
bool readNumber(const std::string& text, long long& value) {
    // Text containing an x, such as 0x1F, is refused whatever the conversion makes of it.
    return StringUtils::s2i64(text, value) && text.find_first_of("xX") == std::string::npos;
}

void stopIfClosing(const SyncCacheInfo& info, const char* what) {
    if (info.getShouldClose()) throw Exception(what);
}

// Building raises TermSyncEx, which PortalSyncKnowledge::savePortalKnowledgeToDB catches and
// reports as an unfinished save; parsing raises a plain Exception through stopIfClosing.
void stopBuildIfClosing(const SyncCacheInfo& info, const char* what) {
    if (info.getShouldClose()) throw TermSyncEx(what);
}
}  // namespace

void KnowledgeText::createVersionsBlob(const VersionsVector& versions, std::string& text) {
    text.clear();
    for (const auto& entry : versions) {
        if (!text.empty()) text += ',';
        text += entry.first;
        text += ':';
        text += StringUtils::i642s(entry.second);
    }
}

void KnowledgeText::createExceptionsBlob(const SyncCacheInfo& info, const ExceptionsRangeMap* exceptions,
                                         std::string& text) {
    text.clear();
    // Null exceptions give an empty text, which the parser in turn reads as nothing to add.
    if (!exceptions) return;
    bool firstGroup = true;
    for (const auto& type : exceptions->types()) {
        stopBuildIfClosing(info, "Stopped while create exception blob (1)");
        // Skipped before firstGroup changes, so a type without devices leaves neither its name nor
        // a stray '#'.
        if (type.second.empty()) continue;
        if (!firstGroup) text += '#';
        firstGroup = false;
        text += ExceptionsTypes::toString(type.first);
        text += '.';
        bool firstDevice = true;
        for (const auto& device : type.second) {
            stopBuildIfClosing(info, "Stopped while create exception blob (2)");
            if (!firstDevice) text += ',';
            firstDevice = false;
            text += device.first;
            text += ':';
            bool firstRange = true;
            for (const auto& range : device.second) {
                stopBuildIfClosing(info, "Stopped while create exception blob (3)");
                if (!firstRange) text += ';';
                firstRange = false;
                // first and last give the inclusive ends whatever the interval's bound type: a
                // right-open [1,4) is written as 1-3, and the single value 5 as 5-5.
                text += StringUtils::i642s(boost::icl::first(range));
                text += '-';
                text += StringUtils::i642s(boost::icl::last(range));
            }
        }
    }
}

void KnowledgeText::parseVersionsBlob(const SyncCacheInfo& info, const std::string& text, VersionsVector* versions) {
    if (text.empty() || !versions) return;
    for (const auto& piece : split(text, ",")) {
        stopIfClosing(info, "Stopped while parse version vector");
        const auto parts = split(piece, ":");
        long long version = 0;
        // A piece needs exactly a device and a decimal number: "dev:12" is taken, while "dev" or
        // "dev:abc" is dropped and the loop goes on.
        if (parts.size() != 2 || !readNumber(parts[1], version)) continue;
        versions->emplace(parts[0], version);
    }
}

void KnowledgeText::parseExceptionsBlob(const SyncCacheInfo& info, const std::string& text,
                                        ExceptionsRangeMap* exceptions) {
    if (text.empty() || !exceptions) return;
    for (const auto& group : split(text, "#")) {
        stopIfClosing(info, "Stopped while parse exception vector (1)");
        const auto typeAndDevices = split(group, ".");
        // Temporary holds for a group without a type name: "dev:1-3" has no '.', splits into one
        // part, and that part is read as the device list.
        ExceptionsTypes::ExceptionType type = ExceptionsTypes::Temporary;
        const std::string* deviceList = nullptr;
        if (typeAndDevices.size() == 2) {
            bool found = false;
            type = ExceptionsTypes::fromString(typeAndDevices[0], found);
            deviceList = &typeAndDevices[1];
        } else if (!typeAndDevices.empty()) {
            deviceList = &typeAndDevices[0];
        }
        if (!deviceList) continue;
        for (const auto& entry : split(*deviceList, ",")) {
            stopIfClosing(info, "Stopped while parse exception vector (2)");
            const auto deviceAndRanges = split(entry, ":");
            if (deviceAndRanges.size() < 2) continue;
            const std::string& device = deviceAndRanges[0];
            int k = 0;
            for (const auto& interval : split(deviceAndRanges[1], ";")) {
                stopIfClosing(info, "Stopped while parse exception vector (3)");
                // k restarts for each device, so its ranges 0, 1000, 2000 and so on are logged,
                // which shows progress on a long list without a line per range.
                if (k % 1000 == 0 && (gDLevel & DBG_BACKUP))
                    DlogFunc(DLOG_DEBUG, "parseExceptionsBlob: parse exceptions (k=%d)", k);
                ++k;
                const auto bounds = split(interval, "-");
                long long from = 0, to = 0;
                // One bad range does not spoil its neighbours: "1-3;x;5-5" adds 1-3 and 5-5.
                if (bounds.size() != 2 || !readNumber(bounds[0], from) || !readNumber(bounds[1], to)) continue;
                exceptions->insert(type, device, from, to);
            }
        }
    }
}
