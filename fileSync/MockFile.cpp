/*
 * Decides whether a file counts as mock in two steps: matches looks at mode, size and name without
 * touching the content, and holdsOnlyZeros then reads the stream itself.
 */
#include "fileSync/MockFile.h"

#include "common/InputStream.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/DummyChunk.h"

#include <cstdio>
#include <vector>

bool MockFile::matches(const CloudFolder& folder, long long size, const std::string& name, int& mockId) {
    const long long blockBytes = static_cast<long long>(folder.getAverageBlockSizeKb()) * 1024;
    if (folder.getMockFilesMode() < 1 || size <= 0 || blockBytes <= 0 || size % blockBytes != 0) return false;
    unsigned value = 0;
    char extra = 0;
    // The trailing %c catches leftovers: "f1a" converts one item and gives 26, while "f1a.txt"
    // converts two and is refused.
    if (std::sscanf(name.c_str(), "f%x%c", &value, &extra) != 1) return false;
    mockId = static_cast<int>(value);
    return true;
}

bool MockFile::holdsOnlyZeros(InputStream& stream) {
    if (stream.seekg(0) != 0) return false;
    std::vector<char> piece(65536);
    bool any = false;
    bool zeros = true;
    for (;;) {
        const int n = stream.read(piece.data(), static_cast<int>(piece.size()));
        if (n <= 0) break;
        any = true;
        if (!DummyChunk::isZeroData(piece.data(), n)) {
            zeros = false;
            break;
        }
    }
    return stream.seekg(0) == 0 && any && zeros;
}
