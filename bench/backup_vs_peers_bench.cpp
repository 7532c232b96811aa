// zovra-agent's cloud backup beside restic and borg on the same trees, in
// one run: 512 MiB of incompressible data in 320 files, 100,000 files of
// 1-8 KiB in 100 folders, and 10 files of 4 KiB. Per tree a first backup,
// the same again with nothing changed, and a restore into an empty folder,
// each restore compared with the tree byte for byte. The agent backs up to
// the test portal over loopback TLS through the native front, which serves
// the cloud backup's transfer itself so that the portal's Python does not
// bound the figures (both stand for the remote side, so they are not pinned
// and their CPU seconds are printed beside the agent's); the peers write a
// local repository. The agent and the peers run on the
// same cores (taskset -c 0-3, or ZOVRA_BENCH_CPUS), one side after the other for each piece of
// work, in three rounds from fresh repositories, the order of the sides
// turning each round. Prints the medians as a table with zovra / best-peer
// ratios of the wall times, CPU seconds and peak resident memory (the
// agent's VmHWM, the peers' maximum RSS). Compare by the ratios only: the
// machine may be loaded. A peer that is not installed is skipped with a
// message; a failed run or a restore that differs fails its row and the
// exit status. ZOVRA_BENCH_SCALE=n divides the two large trees by n;
// ZOVRA_BENCH_ROUNDS sets the number of rounds and ZOVRA_BENCH_TREES (a
// list of "large", "small", "few") the trees, for a quicker look at one row.
// ZOVRA_BENCH_ENCRYPT=1 backs the agent's side up to a folder created
// encrypted under a passphrase, as restic and borg (repokey) encrypt theirs.
#include "bench/CloudBackupRun.h"
#include "bench/ProcessCpu.h"
#include "bench/ProcessPeakMemory.h"
#include "bench/RandomTree.h"
#include "bench/Rounds.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using bench_backup::CloudBackup;
using bench_tree::scale;
using bench_tree::Tree;

// ZOVRA_BENCH_CPUS moves every side to other cores (a taskset list), so
// that benches on one machine need not share them.
const std::string kCpus = std::getenv("ZOVRA_BENCH_CPUS") ? std::getenv("ZOVRA_BENCH_CPUS") : "0-3";
const std::vector<std::string> kPinned = {"taskset", "-c", kCpus};
const CloudBackup::Encryption kEncryption = std::getenv("ZOVRA_BENCH_ENCRYPT") &&
                                                    std::string(std::getenv("ZOVRA_BENCH_ENCRYPT")) == "1"
                                                ? CloudBackup::Encryption::Passphrase
                                                : CloudBackup::Encryption::None;
bool treeChosen(const std::string& name) {
    const char* text = std::getenv("ZOVRA_BENCH_TREES");
    return !text || std::string(text).find(name) != std::string::npos;
}

// One side's figures for one piece of work; frontCpu and portalCpu < 0
// where there is no portal.
struct Measure {
    double wall = 0;
    double cpu = 0;
    double frontCpu = -1;
    double portalCpu = -1;
    double peakMiB = 0;
    std::string failure;
};

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Empty when the trees hold the same names and bytes, else diff's account.
std::string treeDifference(const std::string& expected, const std::string& actual) {
    return agenttest::shell("diff -rq --no-dereference " + quoted(expected) + " " + quoted(actual) +
                            " 2>&1 | head -5");
}

// Runs argv pinned to the benchmark's cores, in cwd, with extra variables,
// its output to log; its wall time, CPU and peak memory. Throws with the
// output's end when it does not exit with 0. The peak comes from GNU time:
// a child forked from this large process would count this process's
// resident size as its own at its start.
Measure runPinned(const std::vector<std::string>& command, const std::map<std::string, std::string>& extra,
                  const std::string& cwd, const std::string& log) {
    const std::string peakFile = log + ".peak";
    std::vector<std::string> args = kPinned;
    args.insert(args.end(), {"/usr/bin/time", "-f", "%M", "-o", peakFile});
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!extra.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& e : extra) env.push_back(e.first + "=" + e.second);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot write " + log);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (chdir(cwd.c_str()) != 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    if (pid < 0) throw std::runtime_error("fork failed");
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    Measure m;
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // GNU time writes the peak in KiB on the last line, after a note on a failed exit.
    std::istringstream peak(agenttest::slurp(peakFile));
    std::string line;
    while (std::getline(peak, line))
        if (!line.empty()) m.peakMiB = std::atof(line.c_str()) / 1024;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string text = agenttest::slurp(log);
        throw std::runtime_error(command[0] + " " + command[1] + " ended with status " + std::to_string(status) +
                                 ": " + text.substr(text.size() > 600 ? text.size() - 600 : 0));
    }
    return m;
}

// One tree backed up by one side, from a fresh repository: the first call of
// backup() is the full backup, later ones find nothing changed; restore()
// brings the tree back into an empty folder and compares it.
class Side {
public:
    virtual ~Side() = default;
    virtual Measure backup() = 0;
    virtual Measure restore() = 0;
};

class ZovraSide : public Side {
public:
    // Copies the tree into a fresh agent's storage and points its backup at it.
    ZovraSide(const std::string& tree, const std::string& name) : mTree(tree), mName(name) {
        mBackup = std::make_unique<CloudBackup>("bench-" + name, kPinned, kEncryption);
        if (std::system(("cp -a " + quoted(tree) + " " + quoted(mBackup->folder(name))).c_str()) != 0)
            throw std::runtime_error("cannot copy the tree into the agent's storage");
        mBackup->select(name);
    }
    Measure backup() override {
        return measure([&] { return mBackup->run(); });
    }
    Measure restore() override {
        Measure m = measure([&] { return mBackup->restore(); });
        m.failure = treeDifference(mTree, mBackup->restored() + "/" + mName);
        return m;
    }

private:
    template <typename Work>
    Measure measure(Work work) {
        const pid_t agent = mBackup->agentPid();
        if (!resetPeakMemory(agent)) throw std::runtime_error("cannot reset the agent's peak memory");
        const double agentBefore = mBackup->agentCpu();
        const double frontBefore = mBackup->frontCpu();
        const double portalBefore = mBackup->portalCpu();
        Measure m;
        m.wall = work();
        m.cpu = mBackup->agentCpu() - agentBefore;
        m.frontCpu = mBackup->frontCpu() - frontBefore;
        m.portalCpu = mBackup->portalCpu() - portalBefore;
        m.peakMiB = peakMemoryMiB(agent);
        return m;
    }

    std::string mTree;
    std::string mName;
    std::unique_ptr<CloudBackup> mBackup;
};

class ResticSide : public Side {
public:
    explicit ResticSide(const std::string& tree)
        : mTree(tree),
          mEnv{{"RESTIC_PASSWORD", "bench password"},
               {"RESTIC_REPOSITORY", mDir / "repo"},
               {"RESTIC_CACHE_DIR", mDir / "cache"}} {
        run({"restic", "init"});
    }
    Measure backup() override { return run({"restic", "backup", mTree}); }
    Measure restore() override {
        Measure m = run({"restic", "restore", "latest", "--target", mDir / "restored"});
        // restic puts the tree back at its full path below the target.
        m.failure = treeDifference(mTree, mDir / "restored" + mTree);
        return m;
    }

private:
    Measure run(const std::vector<std::string>& command) {
        return runPinned(command, mEnv, mDir.path(), mDir / "out.txt");
    }
    TempDir mDir;
    std::string mTree;
    std::map<std::string, std::string> mEnv;
};

class BorgSide : public Side {
public:
    explicit BorgSide(const std::string& tree)
        : mTree(tree),
          mEnv{{"BORG_PASSPHRASE", "bench password"}, {"BORG_REPO", mDir / "repo"}, {"BORG_BASE_DIR", mDir / "base"}} {
        run({"borg", "init", "-e", "repokey"}, mDir.path());
    }
    Measure backup() override {
        ++mArchives;
        return run({"borg", "create", "--compression", "lz4", archive(), mTree}, mDir.path());
    }
    Measure restore() override {
        mkdir((mDir / "restored").c_str(), 0755);
        Measure m = run({"borg", "extract", archive()}, mDir / "restored");
        // borg extracts the tree at its path without the leading slash.
        m.failure = treeDifference(mTree, mDir / "restored" + mTree);
        return m;
    }

private:
    std::string archive() const { return "::run" + std::to_string(mArchives); }
    Measure run(const std::vector<std::string>& command, const std::string& cwd) {
        return runPinned(command, mEnv, cwd, mDir / "out.txt");
    }
    TempDir mDir;
    std::string mTree;
    std::map<std::string, std::string> mEnv;
    int mArchives = 0;
};

enum SideKind { kZovra, kRestic, kBorg, kSides };
const char* const kSideNames[kSides] = {"zovra", "restic", "borg"};

bool installed(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string firstLine(const std::string& command) {
    const std::string out = agenttest::shell(command + " 2>&1");
    return out.substr(0, out.find('\n'));
}

struct DataSetSpec {
    std::string name;
    std::string title;  // the first backup's row
    std::unique_ptr<Tree> tree;
};

constexpr int kWorks = 3;
const char* const kWorkTitles[kWorks] = {"", "same again, nothing changed", "restore of it"};

std::string mib(long long bytes) {
    std::ostringstream out;
    out.precision(bytes >= (10LL << 20) ? 0 : 1);
    out << std::fixed << static_cast<double>(bytes) / (1 << 20) << " MiB";
    return out.str();
}

std::string fixed(double value, int digits) {
    std::ostringstream out;
    out.precision(digits);
    out << std::fixed << value;
    return out.str();
}

// All rounds of one side for one piece of work of one tree.
struct Cell {
    std::vector<Measure> rounds;
    std::string failure;
    double wall() const { return medianOf(&Measure::wall); }
    template <typename Field>
    double medianOf(Field field) const {
        std::vector<double> v;
        for (const Measure& m : rounds) v.push_back(m.*field);
        return bench_rounds::median(v);
    }
};

}  // namespace

int main() {
    const int n = scale();
    TempDir data;
    std::vector<DataSetSpec> sets;
    const int largeFiles = std::max(1, 320 / n);
    const int largeSize = static_cast<int>((512LL << 20) / 320);
    const int smallFiles = std::max(1, 100000 / n);
    std::cerr << "making the trees in " << data.path() << "\n";
    sets.push_back({"large", "", std::make_unique<Tree>(data / "large", largeFiles, largeSize, largeSize)});
    sets.back().title = "first backup, " + mib(sets.back().tree->totalBytes()) + " incompressible in " +
                        std::to_string(largeFiles) + " files";
    sets.push_back({"small", "", std::make_unique<Tree>(data / "small", smallFiles, 1024, 8192)});
    sets.back().title = "first backup, " + std::to_string(smallFiles) + " files of 1-8 KiB in " +
                        std::to_string((smallFiles + 999) / 1000) + " folders";
    sets.push_back({"few", "a backup of 10 files of 4 KiB", std::make_unique<Tree>(data / "few", 10, 4096, 4096)});

    const bool timed = installed("/usr/bin/time");
    bool present[kSides] = {true, timed && installed("restic"), timed && installed("borg")};
    const char* packages[kSides] = {"", "restic", "borgbackup"};
    std::string versions[kSides] = {"zovra-agent to the test portal through the native front", firstLine("restic version"),
                                    firstLine("borg --version")};
    for (int side = kRestic; side < kSides; ++side)
        if (!present[side])
            std::cerr << kSideNames[side] << " or GNU time is not installed: " << kSideNames[side]
                      << " skipped (apt-get install " << packages[side] << " time)\n";

    // cells[set][work][side]
    std::vector<std::vector<std::vector<Cell>>> cells(
        sets.size(), std::vector<std::vector<Cell>>(kWorks, std::vector<Cell>(kSides)));
    const int kRounds = bench_rounds::count(3);
    for (int round = 0; round < kRounds; ++round) {
        for (size_t s = 0; s < sets.size(); ++s) {
            if (!treeChosen(sets[s].name)) continue;
            const std::string& root = sets[s].tree->root;
            std::unique_ptr<Side> sides[kSides];
            for (int side = 0; side < kSides; ++side) {
                if (!present[side]) continue;
                try {
                    if (side == kZovra) sides[side] = std::make_unique<ZovraSide>(root, sets[s].name);
                    if (side == kRestic) sides[side] = std::make_unique<ResticSide>(root);
                    if (side == kBorg) sides[side] = std::make_unique<BorgSide>(root);
                } catch (const std::exception& e) {
                    for (int work = 0; work < kWorks; ++work) cells[s][work][side].failure = e.what();
                }
            }
            for (int work = 0; work < kWorks; ++work) {
                for (int turn = 0; turn < kSides; ++turn) {
                    const int side = (turn + round) % kSides;
                    if (!sides[side]) continue;
                    Cell& cell = cells[s][work][side];
                    try {
                        const Measure m = work == 2 ? sides[side]->restore() : sides[side]->backup();
                        if (!m.failure.empty()) {
                            cell.failure = "RESTORE DIFFERS: " + m.failure;
                            std::cerr << "FAILED: " << kSideNames[side] << " restore of " << sets[s].name
                                      << " differs from the tree:\n"
                                      << m.failure;
                        }
                        cell.rounds.push_back(m);
                        std::cerr << "round " << round + 1 << " " << sets[s].name << " "
                                  << (work == 0 ? "full" : work == 1 ? "unchanged" : "restore") << " "
                                  << kSideNames[side] << ": " << fixed(m.wall, 2) << " s\n";
                    } catch (const std::exception& e) {
                        cell.failure = e.what();
                        std::cerr << "FAILED: " << kSideNames[side] << " " << sets[s].name << ": " << e.what()
                                  << "\n";
                        // The later work of this side has nothing to work on.
                        sides[side].reset();
                        for (int later = work + 1; later < kWorks; ++later)
                            cells[s][later][side].failure = "after the failure above";
                    }
                }
            }
        }
    }

    std::ifstream loadFile("/proc/loadavg");
    std::string load;
    std::getline(loadFile, load);
    const std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::cout << "\nBackup and restore beside restic and borg, " << when << ", ZOVRA_BENCH_SCALE=" << n
              << ", medians of " << kRounds << " rounds, every side on cores " << kCpus << " (taskset), "
              << sysconf(_SC_NPROCESSORS_ONLN) << " cores online, load average " << load << ", zovra "
              << (kEncryption == CloudBackup::Encryption::None ? "unencrypted" : "encrypted under a passphrase")
              << "\n";
    for (int side = 0; side < kSides; ++side)
        std::cout << "- " << kSideNames[side] << ": " << (present[side] ? versions[side] : "skipped, not installed")
                  << "\n";
    std::cout << "\n| work | zovra | agent CPU | front CPU | portal CPU | agent peak | restic | borg | zovra / best |\n"
                 "|---|---|---|---|---|---|---|---|---|\n";
    bool failed = false;
    for (size_t s = 0; s < sets.size(); ++s) {
        if (!treeChosen(sets[s].name)) continue;
        for (int work = 0; work < kWorks; ++work) {
            const std::vector<Cell>& row = cells[s][work];
            std::cout << "| " << (work == 0 ? sets[s].title : kWorkTitles[work]) << " | ";
            const Cell& z = row[kZovra];
            if (!z.failure.empty()) {
                failed = true;
                std::cout << "FAILED: " << z.failure << " | | | | | ";
            } else {
                std::cout << fixed(z.wall(), 2) << " s | " << fixed(z.medianOf(&Measure::cpu), 2) << " s | "
                          << fixed(z.medianOf(&Measure::frontCpu), 2) << " s | "
                          << fixed(z.medianOf(&Measure::portalCpu), 2) << " s | "
                          << fixed(z.medianOf(&Measure::peakMiB), 0) << " MiB | ";
            }
            double best = 0;
            for (int side = kRestic; side < kSides; ++side) {
                const Cell& c = row[side];
                if (!present[side]) {
                    std::cout << "skipped | ";
                } else if (!c.failure.empty()) {
                    failed = true;
                    std::cout << "FAILED: " << c.failure << " | ";
                } else {
                    std::cout << fixed(c.wall(), 2) << " s, CPU " << fixed(c.medianOf(&Measure::cpu), 2) << " s, "
                              << fixed(c.medianOf(&Measure::peakMiB), 0) << " MiB | ";
                    if (best == 0 || c.wall() < best) best = c.wall();
                }
            }
            if (z.failure.empty() && best > 0)
                std::cout << fixed(z.wall() / best, 1) << "x |\n";
            else
                std::cout << "- |\n";
        }
    }
    std::cout << "\nzovra / best: the agent's wall time over the faster peer's. Front CPU: the native front's "
                 "threads, which serve the backup's transfer; portal CPU: the Python portal. Peak: the agent's VmHWM, "
                 "the peers' maximum RSS.\n";
    return failed ? 1 : 0;
}
