// Reads arbitrary portal replies through the cloud file-system client's
// readers: the first byte picks the reader (missing chunks as ranges or with
// URLs, the snapshot list, a file list with or without sync fields, the
// portal's knowledge), the rest is the reply message.
#include "common/BufferInputStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudFS.h"
#include "fileSync/ExceptionsRangeMap.h"
#include "fileSync/MissingChunksReplyBlockList.h"
#include "fileSync/MissingChunksReplyDirect.h"
#include "fileSync/TLVInputStream.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace {

void readReply(int reader, TLVInputStream& message) {
    switch (reader) {
        case 0: delete CloudFS::readBlockChunksInfo(&message); break;
        case 1: delete CloudFS::readBlockChunksUrlInfo(&message); break;
        case 2: {
            std::map<long long, std::string> snapshots;
            CloudFS::readSnapshotList(&message, snapshots);
            break;
        }
        case 3:
        case 4: {
            CloudFS::FilesIterator files(nullptr, reader == 4, &message, false, nullptr);
            while (files.nextImpl()) {
            }
            break;
        }
        default: {
            std::map<std::string, long long, case_insensitive_less> versions;
            ExceptionsRangeMap ranges;
            CloudFS::readVersionsVectorFromPortal(&message, versions);
            CloudFS::readExceptionVectorFromPortal(&message, ranges);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gDLevel = 0;
    if (size < 1) return 0;
    std::string copy(reinterpret_cast<const char*>(data) + 1, size - 1);
    ExternBufferInputStream source(copy.data(), static_cast<int>(copy.size()));
    try {
        TLVInputStream message(1, &source, false);
        readReply(data[0] % 6, message);
    } catch (const Exception&) {
    }
    return 0;
}
