#pragma once
// Recognises a mock file of the load tests ("enableMockFiles"): a file of
// zero bytes named "f<hex number>" whose size is a whole number of blocks.
// Its chunks carry synthetic identifiers made from that number
// (DummyChunkMeta), so upload and download must agree on what is one.
#include <string>

class CloudFolder;
class InputStream;

class MockFile {
public:
    // The folder's mode, the size and the name allow a mock file; mockId
    // takes the number in the name. The content is the caller's to check.
    static bool matches(const CloudFolder& folder, long long size, const std::string& name, int& mockId);
    // Reads stream from its start to its end: true when it held bytes and
    // all were zero. The stream is left at its start again.
    static bool holdsOnlyZeros(InputStream& stream);
};
