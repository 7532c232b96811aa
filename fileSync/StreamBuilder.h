#pragma once
// Puts the decryption and decompression layers in front of downloaded block
// data, as the folder's settings ask. Each FileSync owns one; one thread at
// a time.
#include "fileSync/CloudFolder.h"
#include "fileSync/CompressedInputStream.h"
#include "fileSync/EncryptedInputStream.h"

#include <memory>

class StreamBuilder {
public:
    // factory: not owned, outlives the builder.
    explicit StreamBuilder(EncryptHandlerFactory* factory);

    // Drops the block's leading marker byte, then stacks decryption (when the
    // folder has a key) and decompression (when it compresses) over stream,
    // which then points at the top layer; the layers go to the caller through
    // decrypter and decompressor. False, with stream undecompressed, when
    // the folder compresses with a method that has no reader. A failure
    // restores stream, frees what was made here and is passed on.
    bool addInputStreamAdapters(InputStream*& stream, std::unique_ptr<EncryptedInputStream>& decrypter,
                                std::unique_ptr<CompressedInputStream>& decompressor, const CloudFolder& folder,
                                int bufferSize);

private:
    EncryptHandlerFactory* mFactory;
};
