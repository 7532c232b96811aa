// The stages of the upload's hot path, each beside the bare library call it
// wraps, on one core: the chunk scan, chunking with ids, HMAC-SHA1, the
// fingerprint the sender checks chunks read back against, AES, gzip and
// snappy both ways, the compressibility probe, MD5 and the throttle at rate 0. Input: the transfer
// benchmarks' sets (bench/TransferBenchInput.h). Deflate is slow, so the
// compression stages take the first ZOVRA_BENCH_COMPRESS_MB (default 128)
// MiB.
#include "bench/TransferBenchInput.h"
#include "bench/TransferStages.h"
#include "fileSync/CompressibilityProbe.h"
#include "fileSync/ThrottledOutputStream.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <snappy.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace transferstages;

// The variable counts MiB, hence the shift by 20: the default 128 becomes 134217728 bytes. Input
// shorter than that is taken whole.
size_t compressSize(const std::string& data) {
    const char* mb = std::getenv("ZOVRA_BENCH_COMPRESS_MB");
    return std::min<size_t>(data.size(), static_cast<size_t>(mb ? std::strtoull(mb, nullptr, 10) : 128) << 20);
}

// Takes the bytes of one iteration and multiplies by the iterations run, so callers pass the size
// of a single pass.
void done(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Keeps the chunk length and does no hashing, so that a run through chunkAll shows the cost of
// finding the cuts without that of the ids.
class ScanOnlyMeta : public ChunkMetaData {
public:
    void start(const char*, int) override { mLength = 0; }
    void update(const char*, int length) override { mLength += static_cast<uint32_t>(length); }
    void finish() override {}
};

void BM_ChunkScan(benchmark::State& state) {
    // The input is fetched ahead of the loop, here and in the other stages, to keep any cost of
    // preparing it out of the timing.
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    ScanOnlyMeta meta;
    for (auto _ : state) benchmark::DoNotOptimize(chunkAll(data, meta));
    done(state, data.size());
}

// The scan as a plain byte loop, the yardstick of the interleaved one.
void BM_ChunkScanByteLoop(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A new fingerprint per pass makes each iteration find the same cuts. Within a pass it
        // slides on across a cut; just the length starts again.
        RabinFingerprint fingerprint;
        size_t cuts = 0, length = 0;
        for (char c : data) {
            fingerprint.slide(static_cast<uint8_t>(c));
            // The length already includes this byte. A chunk ends at kBlock bytes at the latest,
            // or from 1024 bytes on when the low 16 bits of the fingerprint equal 0x003D: 0xAB003D
            // cuts, 0xAB013D does not. A tail left after the last cut is not counted.
            if (++length >= kBlock || (length >= 1024 && ((fingerprint.value() ^ 0x3D) & 0xFFFF) == 0)) {
                ++cuts;
                length = 0;
            }
        }
        benchmark::DoNotOptimize(cuts);
    }
    done(state, data.size());
}

void BM_ChunkStreamWithIds(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    for (auto _ : state) chunkWithIds(data);
    done(state, data.size());
}

void BM_BareHmacSha1(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    for (auto _ : state) idCheck(data, data.size());
    done(state, data.size());
}

void BM_ChunkFingerprintCheck(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    for (auto _ : state) fingerprintCheck(data, data.size());
    done(state, data.size());
}

void BM_EncryptStream(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    for (auto _ : state) encrypt(data, data.size());
    done(state, data.size());
}

// The second argument is OpenSSL's direction flag, 1 to encrypt and 0 to decrypt. Decryption runs
// over the same plain input as if it were ciphertext, which CBC accepts for whole blocks once
// padding is off.
void BM_BareAesCbc(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    const int encrypt = static_cast<int>(state.range(1));
    std::vector<unsigned char> out(65536);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        // Initialising in each iteration restores the IV, so every pass starts from the same
        // chaining state. AES-256 reads 32 bytes from kKey and the IV takes 16.
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                          reinterpret_cast<const unsigned char*>("0123456789abcdef"), encrypt);
        // Without padding, decryption holds back no last block and an update returns as many bytes
        // as it was given, so 65536 bytes of output space are enough and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        // Steps through 64 KiB pieces, the last rounded down to whole 16-byte blocks, and stops
        // when less than one block remains. With 65560 bytes the second piece has 24 left and
        // passes 16; the other 8 are not processed.
        for (size_t i = 0; i + 16 <= data.size(); i += 65536) {
            int n = 0;
            EVP_CipherUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(data.data()) + i,
                             static_cast<int>(std::min<size_t>(65536, data.size() - i) & ~size_t{15}));
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    done(state, data.size());
}

void BM_DecryptStream(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    for (auto _ : state) decrypt(data, data.size());
    // Counts whole AES blocks, as a tail shorter than 16 bytes is no valid ciphertext: 100 bytes
    // count as 96.
    done(state, data.size() & ~size_t{15});
}

// Stream selects the compressor. The ratio is output over input, so 0.25 means a quarter of the
// size is left and lower is better. Each iteration overwrites the counter with its own result;
// size must not be zero, being the divisor.
template <class Stream>
void compressionStage(benchmark::State& state, size_t size) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    for (auto _ : state)
        state.counters["ratio"] =
            static_cast<double>(compressedSize<Stream>(data, size)) / static_cast<double>(size);
    done(state, size);
}

void BM_GzipStream(benchmark::State& state) {
    compressionStage<CompressedOutputStream>(state, compressSize(transferBenchInput(static_cast<int>(state.range(0)))));
}

void BM_BareDeflate(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    const size_t size = compressSize(data);
    std::vector<unsigned char> out(65536);
    for (auto _ : state) {
        // Every kBlock piece is a deflate stream of its own, so its setup and teardown are part of
        // the measured time and no history carries over between blocks.
        for (size_t i = 0; i < size; i += kBlock) {
            z_stream z{};
            // Negative window bits select raw deflate without zlib's header and checksum, which is
            // why the CRC is computed separately below.
            deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()) + i);
            z.avail_in = static_cast<uInt>(std::min<size_t>(kBlock, size - i));
            int rc;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                // With Z_FINISH, Z_OK means the output buffer filled before the stream was
                // complete, so the loop hands the same buffer over again and discards its former
                // content. Z_STREAM_END ends it.
                rc = deflate(&z, Z_FINISH);
            } while (rc == Z_OK);
            // deflate has moved next_in past the input it consumed; stepping back by total_in
            // gives the start of the block, so the CRC covers the uncompressed bytes.
            benchmark::DoNotOptimize(crc32(0, z.next_in - (z.total_in), static_cast<uInt>(z.total_in)));
            deflateEnd(&z);
        }
    }
    done(state, size);
}

// The probe over each chunk's sample, beside the deflate at level 1 that it
// stands in for on the same samples.
void BM_CompressibilityProbe(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    const size_t size = compressSize(data);
    CompressibilityProbe probe;
    // Both totals run over all iterations, not one pass, so their quotient below is the average
    // answer per sample however many iterations the library picks.
    size_t worth = 0, samples = 0;
    for (auto _ : state) {
        // The samples lie end to end and cover the whole size; the last may be shorter than
        // kSampleBytes.
        for (size_t i = 0; i < size; i += CompressibilityProbe::kSampleBytes, ++samples)
            worth += probe.worthDeflating(data.data() + i,
                                          static_cast<int>(std::min<size_t>(CompressibilityProbe::kSampleBytes, size - i)));
    }
    state.counters["worth"] = static_cast<double>(worth) / static_cast<double>(samples);
    done(state, size);
}

void BM_BareDeflateLevel1Samples(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    const size_t size = compressSize(data);
    // compressBound gives the worst-case output for one sample, so a single deflate call with
    // Z_FINISH has room to complete and needs no loop.
    std::vector<unsigned char> out(compressBound(CompressibilityProbe::kSampleBytes));
    z_stream z{};
    // One stream serves all samples and is set up outside the timing, so the figure shows
    // compression without the allocation that BM_BareDeflate includes.
    deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    for (auto _ : state) {
        for (size_t i = 0; i < size; i += CompressibilityProbe::kSampleBytes) {
            // Brings the stream back to its starting state but keeps level and window. Without it,
            // the next deflate would meet a stream that is already finished.
            deflateReset(&z);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()) + i);
            z.avail_in = static_cast<uInt>(std::min<size_t>(CompressibilityProbe::kSampleBytes, size - i));
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            benchmark::DoNotOptimize(deflate(&z, Z_FINISH));
        }
    }
    deflateEnd(&z);
    done(state, size);
}

void BM_GunzipStream(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    const size_t size = compressSize(data);
    // Compressing happens before the loop, so decompression alone is timed. The rate counts
    // uncompressed bytes, which puts it on the same scale as the compression stages.
    std::vector<std::string> blocks = gzipBlocks(data, size);
    for (auto _ : state) gunzip(blocks);
    done(state, size);
}

void BM_BareInflate(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    const size_t size = compressSize(data);
    std::vector<std::string> blocks = gzipBlocks(data, size);
    std::vector<unsigned char> buffer(65536);
    for (auto _ : state) {
        for (std::string& block : blocks) {
            z_stream z{};
            inflateInit2(&z, -MAX_WBITS);
            // Skips the fixed 10-byte gzip header to reach the raw deflate data. This relies on
            // the blocks carrying no optional header fields.
            z.next_in = reinterpret_cast<Bytef*>(block.data()) + 10;
            // 18 is the 10-byte header plus the 8-byte trailer of CRC and length: a block of 1018
            // bytes holds 1000 bytes of deflate data.
            z.avail_in = static_cast<uInt>(block.size() - 18);
            uLong crc = crc32(0, Z_NULL, 0);
            int rc;
            do {
                z.next_out = buffer.data();
                z.avail_out = static_cast<uInt>(buffer.size());
                rc = inflate(&z, Z_NO_FLUSH);
                // avail_out is what inflate left unused, so the difference is what this round
                // produced. The CRC is taken inside the loop because the next round overwrites the
                // buffer.
                crc = crc32(crc, buffer.data(), static_cast<uInt>(buffer.size() - z.avail_out));
            } while (rc == Z_OK);
            benchmark::DoNotOptimize(crc);
            inflateEnd(&z);
        }
    }
    done(state, size);
}

void BM_SnappyStream(benchmark::State& state) {
    // Takes the whole input where the gzip stage takes compressSize, so the two stages may cover
    // different amounts; compare their rates, not their times.
    compressionStage<SnappyOutputStream>(state, transferBenchInput(static_cast<int>(state.range(0))).size());
}

void BM_BareSnappyCompress(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    // RawCompress does not check the space it writes to. Room for the worst case of a full kBlock
    // also covers the shorter last piece.
    std::vector<char> out(snappy::MaxCompressedLength(kBlock));
    for (auto _ : state) {
        for (size_t i = 0; i < data.size(); i += kBlock) {
            size_t n = 0;
            snappy::RawCompress(data.data() + i, std::min<size_t>(kBlock, data.size() - i), out.data(), &n);
            benchmark::DoNotOptimize(n);
        }
    }
    done(state, data.size());
}

void BM_UnsnappyStream(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    std::vector<std::string> blocks = snappyBlocks(data, data.size());
    for (auto _ : state) unsnappy(blocks);
    done(state, data.size());
}

void BM_BareSnappyUncompress(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    std::vector<std::string> blocks;
    for (size_t i = 0; i < data.size(); i += kBlock) {
        blocks.emplace_back();
        snappy::Compress(data.data() + i, std::min<size_t>(kBlock, data.size() - i), &blocks.back());
    }
    // RawUncompress takes no output size either. kBlock bytes suffice because each block above was
    // made from at most that much input.
    std::vector<char> out(kBlock);
    for (auto _ : state) {
        for (std::string& block : blocks) benchmark::DoNotOptimize(snappy::RawUncompress(block.data(), block.size(), out.data()));
    }
    done(state, data.size());
}

void BM_MD5Stream(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    for (auto _ : state) md5(data, data.size());
    done(state, data.size());
}

void BM_BareMD5(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    unsigned char digest[16];
    for (auto _ : state) {
        // Creating and freeing the context is inside the timing, once per pass over the whole
        // input, so its share is small.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        // Feeding the data in kBlock pieces gives the same digest as one call would; the last
        // piece may be shorter.
        for (size_t i = 0; i < data.size(); i += kBlock)
            EVP_DigestUpdate(ctx, data.data() + i, std::min<size_t>(kBlock, data.size() - i));
        EVP_DigestFinal_ex(ctx, digest, nullptr);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(digest);
    }
    done(state, data.size());
}

void BM_ThrottleRateZero(benchmark::State& state) {
    const std::string& data = transferBenchInput(static_cast<int>(state.range(0)));
    NullOutputStream sink;
    // No rate is set here, so the throttle runs at the one it is constructed with. The sink is
    // declared first and therefore outlives the throttle that points to it.
    ThrottledOutputStream throttle;
    throttle.setOutputStream(&sink);
    for (auto _ : state) {
        for (size_t i = 0; i < data.size(); i += 65536)
            throttle.write(const_cast<char*>(data.data()) + i, static_cast<int>(std::min<size_t>(65536, data.size() - i)));
    }
    // The total adds up over all iterations; using it keeps the writes from being optimised away.
    benchmark::DoNotOptimize(sink.total);
    done(state, data.size());
}

// Arguments: 0 incompressible, 1 compressible.
BENCHMARK(BM_ChunkScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkScanByteLoop)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkStreamWithIds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareHmacSha1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkFingerprintCheck)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptStream)->Arg(0)->Unit(benchmark::kMillisecond);
// The pair is input set 0, then direction 1 for encryption. Benchmarks run in the order they are
// registered, so this row lands beside BM_EncryptStream.
BENCHMARK(BM_BareAesCbc)->Args({0, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptStream)->Arg(0)->Unit(benchmark::kMillisecond);
// Direction 0 decrypts, as the yardstick for BM_DecryptStream just above.
BENCHMARK(BM_BareAesCbc)->Args({0, 0})->Unit(benchmark::kMillisecond);
// A fixed single iteration stops the library from repeating the slow deflate to fill its minimum
// time; the row then rests on one pass and varies more between runs.
BENCHMARK(BM_GzipStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareDeflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CompressibilityProbe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDeflateLevel1Samples)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GunzipStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnappyStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSnappyCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsnappyStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSnappyUncompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MD5Stream)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMD5)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThrottleRateZero)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
