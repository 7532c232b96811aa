#pragma once
// A file's content as the chunker cuts it: the folder whose key and sizes
// cut it, and the stream it is read from. A load test's mock file has its
// chunks named after its number (DummyChunkMeta) instead of their bytes.
// Borrows the folder and the stream for the call that takes it.
class CloudFolder;
class InputStream;

struct ChunkSource {
    CloudFolder* folder = nullptr;
    InputStream* stream = nullptr;
    bool mock = false;
    int mockId = 0;
};
