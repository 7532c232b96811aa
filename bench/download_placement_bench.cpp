// The last step of a download, which puts the finished temporary file in
// place: a rename alone (as downloads do now), the file synced before the
// rename, and the whole durable replacement (sync, rename, folder sync, as
// DurableFile::replace does). Each writes the same files into a folder on
// the disk the benchmark runs from; rsync copying the same files with and
// without --fsync, which also writes a temporary file and renames it, is
// the price a user already pays elsewhere for the same safety. Prints each
// case's time and its ratio to the rename alone, the median of the rounds.
// ZOVRA_BENCH_FOLDER: where to write (default: a folder under the working
// directory, not /tmp, which may be memory).
#include "bench/Rounds.h"
#include "common/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const int kRounds = 3;

struct FileSet {
    const char* name;
    int files;
    size_t size;
};

const FileSet kSets[] = {
    {"2000 files of 4 KiB", 2000, 4096},
    {"100 files of 1 MiB", 100, 1 << 20},
    {"4 files of 32 MiB", 4, 32 << 20},
};

enum Way { kRename, kSyncRename, kDurable, kRsync, kRsyncFsync, kWays };
const char* const kWayNames[kWays] = {"rename alone", "fsync, rename", "durable replace", "rsync",
                                      "rsync --fsync"};

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The folder's pending writes go to disk before a case starts, so that no
// case pays for the one before.
void flush(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    check(fd >= 0, "open " + folder);
    ::syncfs(fd);
    ::close(fd);
}

void writeAll(int fd, const std::string& content, const std::string& path) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        check(n > 0, "write " + path);
        done += static_cast<size_t>(n);
    }
}

// One file as a download ends: its bytes in a temporary file beside the
// target, then put in place the way asked.
void place(const std::string& folder, const std::string& name, const std::string& content, Way way) {
    const std::string temp = folder + "/." + name + ".part";
    const std::string target = folder + "/" + name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0, "create " + temp);
    writeAll(fd, content, temp);
    if (way == kSyncRename) check(::fsync(fd) == 0, "fsync " + temp);
    check(::close(fd) == 0, "close " + temp);
    if (way == kDurable) {
        const DurableFile::Result result = DurableFile::replace(temp, target);
        if (!result) throw std::runtime_error("replace " + target + ": " + result.describe());
        return;
    }
    check(::rename(temp.c_str(), target.c_str()) == 0, "rename " + temp);
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    try {
        const char* configured = std::getenv("ZOVRA_BENCH_FOLDER");
        const std::string root = configured && *configured ? configured : "download_placement_bench.data";
        run("rm -rf " + quoted(root) + " && mkdir -p " + quoted(root));
        const bool haveRsync = std::system("rsync --version > /dev/null 2>&1") == 0;
        if (!haveRsync) std::cerr << "rsync is not installed: its rows are skipped (apt-get install rsync)\n";

        std::mt19937_64 random(42);
        std::printf("%-22s", "files");
        for (const char* name : kWayNames) std::printf(" %18s", name);
        std::printf("\n");
        for (const FileSet& set : kSets) {
            std::string content(set.size, '\0');
            for (char& c : content) c = static_cast<char>(random());
            const std::string source = root + "/source";
            run("rm -rf " + quoted(source) + " && mkdir " + quoted(source));
            for (int i = 0; i < set.files; ++i) place(source, "f" + std::to_string(i), content, kRename);

            std::vector<std::vector<double>> times(kWays);
            for (int round = 0; round < kRounds; ++round) {
                for (int way = 0; way < kWays; ++way) {
                    if ((way == kRsync || way == kRsyncFsync) && !haveRsync) continue;
                    const std::string target = root + "/target";
                    run("rm -rf " + quoted(target) + " && mkdir " + quoted(target));
                    flush(root);
                    times[way].push_back(seconds([&] {
                        if (way == kRsync || way == kRsyncFsync) {
                            run(std::string("rsync -a --whole-file ") + (way == kRsyncFsync ? "--fsync " : "") +
                                quoted(source + "/") + " " + quoted(target + "/"));
                            return;
                        }
                        for (int i = 0; i < set.files; ++i)
                            place(target, "f" + std::to_string(i), content, static_cast<Way>(way));
                    }));
                }
            }
            const double base = bench_rounds::median(times[kRename]);
            const double rsyncBase = times[kRsync].empty() ? 0 : bench_rounds::median(times[kRsync]);
            std::printf("%-22s", set.name);
            for (int way = 0; way < kWays; ++way) {
                if (times[way].empty()) {
                    std::printf(" %18s", "-");
                    continue;
                }
                const double t = bench_rounds::median(times[way]);
                const double against = way >= kRsync ? rsyncBase : base;
                std::printf(" %8.3f s %5.1fx", t, t / against);
            }
            std::printf("\n");
        }
        std::printf("ratios: ours against the rename alone, rsync's against plain rsync; median of %d rounds\n",
                    kRounds);
        run("rm -rf " + quoted(root));
    } catch (const std::exception& e) {
        std::cerr << "download_placement_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
