// Reading a 256 MiB firmware image: the agent's parser (tar walk and MD5 of
// header and payload, through the upload handler's read callback) beside
// md5sum over the same file, which bounds what the MD5 alone can do.
#include "agent/reports/BinFirmwareUploadHandler.h"
#include "agent/reports/FirmImage.h"
#include "common/FSUtils.h"
#include "tests/agent/FirmStreamBuilder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// 256u << 20 is 268,435,456 bytes, the payload alone. Both benchmarks report this figure, so their
// rates compare directly although the file also holds headers.
constexpr size_t kPayloadBytes = 256u << 20;

struct BenchImage {
    BenchImage() {
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer; folder is copied
        // from it only afterwards.
        std::string pattern = "/tmp/zovra-firmware-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
        folder = pattern;
        path = folder + "/image.firm";
        std::string payload(kPayloadBytes, '\0');
        // Gives varied bytes that are the same in each run: i = 1 gives 2654435761 >> 13 = 324027,
        // whose low byte is 187, and i = 2 gives low byte 119.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a benchmark opens the file.
        std::ofstream(path, std::ios::binary)
            << firmtest::FirmStreamBuilder().image(firmtest::setupHeader(), "romdisk", payload).end().bytes();
    }
    ~BenchImage() { FSUtils::rm(folder.c_str(), true, true); }

    std::string folder;
    std::string path;
};

BenchImage& image() {
    static BenchImage instance;
    return instance;
}

void BM_ParseImage(benchmark::State& state) {
    const std::string& path = image().path;
    for (auto _ : state) {
        FILE* file = fopen(path.c_str(), "rb");
        // Room for one more than the single image written, so that an unexpected second one can
        // show in the count.
        zovra_image_t images[2];
        const int count = zovra_firm_parse_stream_firmware(images, 2, &firmare_read_func, file);
        fclose(file);
        if (count != 1 || images[0].status != 0) state.SkipWithError("the image did not parse");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayloadBytes));
}

// The time includes starting a shell and md5sum in each iteration.
void BM_Md5sum(benchmark::State& state) {
    const std::string command = "md5sum '" + image().path + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("md5sum failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayloadBytes));
}

}  // namespace

BENCHMARK(BM_ParseImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime();
