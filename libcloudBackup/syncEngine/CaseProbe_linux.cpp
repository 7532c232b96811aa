#include "libcloudBackup/syncEngine/CaseProbe.h"

#include "common/StringUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace {

// Creates a mixed-case name no user file can have (O_EXCL, retried on a
// clash) and looks for its lower-case twin; only what it made is deleted.
class LinuxCaseProbe : public CaseProbe {
public:
    Answer probe(const std::string& folder) override {
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string name = ".zovra.tmp.CaseProbe" + std::to_string(random()) + "X";
            const std::string path = folder + "/" + name;
            const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return PROBE_FAILED;
            }
            ::close(fd);
            struct stat made;
            struct stat twin;
            const bool same = ::lstat(path.c_str(), &made) == 0 &&
                              ::lstat((folder + "/" + StringUtils::toLower(name)).c_str(), &twin) == 0 &&
                              made.st_ino == twin.st_ino && made.st_dev == twin.st_dev;
            ::unlink(path.c_str());
            return same ? CASE_INSENSITIVE : CASE_SENSITIVE;
        }
        return PROBE_FAILED;
    }
};

}  // namespace

std::unique_ptr<CaseProbe> CaseProbe::create() { return std::make_unique<LinuxCaseProbe>(); }
