/*
 * Chains reading layers over a block's stream. The decrypter reads the raw source and the
 * decompressor reads whatever is on top by then, so data is decrypted before it is decompressed.
 */
#include "fileSync/StreamBuilder.h"

StreamBuilder::StreamBuilder(EncryptHandlerFactory* factory) : mFactory(factory) {}

bool StreamBuilder::addInputStreamAdapters(InputStream*& stream, std::unique_ptr<EncryptedInputStream>& decrypter,
                                           std::unique_ptr<CompressedInputStream>& decompressor,
                                           const CloudFolder& folder, int bufferSize) {
    if (!stream) return true;
    InputStream* const original = stream;
    try {
        char marker;
        // The marker has to go before a layer is set up, since a decompressor may read its whole
        // source while it is being initialised.
        stream->read(&marker, 1);
        if (folder.getAesDecryptKey()) {
            decrypter = std::make_unique<EncryptedInputStream>(mFactory);
            decrypter->initializeStream(stream, folder.getAesDecryptKey(), folder.getKey());
            stream = decrypter.get();
        }
        if (folder.shouldCompress()) {
            CompressionFactory* factory = folder.getCompressionFactory();
            decompressor = factory ? factory->getNewCompressedInputStream() : nullptr;
            if (!decompressor) return false;
            decompressor->initializeStream(stream, bufferSize);
            stream = decompressor.get();
        }
        return true;
    } catch (...) {
        stream = original;
        // The decompressor goes first because its source may be the decrypter.
        decompressor.reset();
        decrypter.reset();
        throw;
    }
}
