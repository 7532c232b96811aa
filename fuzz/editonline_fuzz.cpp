// The edit-online readers of outside input: the portal's PROPFIND answers
// (getValueFromXMLByPath) and the metadata files of the edit folder. The
// first byte chooses the reader.
#include "agent/reports/FileVersionRetriever.h"
#include "agent/reports/FilesTable.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string out;
    switch (data[0] % 3) {
    case 0: FileVersionRetriever::getValueFromXMLByPath(text, FileVersionRetriever::E_TAG_XML_RESPONSE_PATH, out); break;
    case 1:
        FileVersionRetriever::getValueFromXMLByPath(text, FileVersionRetriever::READONLY_XML_RESPONSE_PATH, out);
        break;
    default: {
        FilesTable::MetaData metaData;
        FilesTable::parseMetaData(text, metaData);
    }
    }
    return 0;
}
