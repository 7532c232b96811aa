// The two knowledge-text parsers of the sync cache over any bytes: the
// version vector and the exception ranges. What parses must build back into
// a text that parses to the same knowledge.
#include "libcloudBackup/syncCache/KnowledgeText.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SyncCacheInfo info("/nonexistent", nullptr);
    const std::string text(reinterpret_cast<const char*>(data), size);

    VersionsVector versions;
    KnowledgeText::parseVersionsBlob(info, text, &versions);
    ExceptionsRangeMap exceptions;
    KnowledgeText::parseExceptionsBlob(info, text, &exceptions);

    std::string versionsText, exceptionsText;
    KnowledgeText::createVersionsBlob(versions, versionsText);
    KnowledgeText::createExceptionsBlob(info, &exceptions, exceptionsText);
    VersionsVector versionsAgain;
    KnowledgeText::parseVersionsBlob(info, versionsText, &versionsAgain);
    ExceptionsRangeMap exceptionsAgain;
    KnowledgeText::parseExceptionsBlob(info, exceptionsText, &exceptionsAgain);
    // Types left without devices are not written.
    ExceptionsRangeMap exceptionsWithDevices;
    for (const auto& type : exceptions.types())
        if (!type.second.empty()) exceptionsWithDevices.insert(type.first, type.second);
    if (versionsAgain != versions || exceptionsAgain != exceptionsWithDevices) abort();
    return 0;
}
