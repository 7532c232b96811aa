// zovra-agent: options and environment, the single-instance lock, optional
// daemonizing, then WyxMain.
#include "agent/PidFileLock.h"
#include "agent/WyxMain.h"
#include "common/AgentVersion.h"
#include "common/FSUtils.h"
#include "common/Paths.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Used only in the help text; the "-t" passed on to WyxMain carries no port, so changing this
// number does not move any listener.
const int kTelnetPort = 8000;

// The two paths get their defaults in main before the options are read; an empty web folder means
// that no "-g" is passed on.
std::string opt_schema_path;
std::string opt_db_path;
std::string opt_web_folder;
bool opt_daemon = false;
bool opt_telnet = false;
bool logfile_out = false;

void usage(const char* program) {
    printf("\t\t\tUsage: %s [OPTIONS]\n", program);
    printf("\t\t\t-S, --schema_path    : schema directory path\n");
    printf("\t\t\t-D, --db_path        : database directory path\n");
    printf("\t\t\t-g, --web_folder     : administration pages folder\n");
    printf("\t\t\t-d, --daemon         : daemonize\n");
    printf("\t\t\t-t, --telnet         : enable telnet (%d)\n", kTelnetPort);
    printf("\t\t\t-l, --logfile        : log output to file\n");
    printf("\t\t\t-h, --help           : print this help screen\n");
    printf("\t\t\t-v, --version        : print version \n");
}

// The child's standard streams go to /dev/null; false on failure.
bool detachStreams() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return false;
    bool ok = dup2(fd, STDIN_FILENO) >= 0 && dup2(fd, STDOUT_FILENO) >= 0 &&
              dup2(fd, STDERR_FILENO) >= 0;
    // If the process was started with a standard stream closed, open can return 0, 1 or 2. That
    // descriptor is then itself one of the streams and must stay open. The close comes before "&&
    // ok" so that it also runs when a dup2 failed.
    if (fd > STDERR_FILENO) ok = close(fd) == 0 && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Files the agent creates are never writable by group or others.
    umask(022);
    const char* program = argv[0];
    // Set before parsing, so that an option simply overwrites its default. The storage directory
    // has no option.
    opt_schema_path = Paths::get(PathId::EtcDir);
    opt_db_path = Paths::get(PathId::DbDir);
    const std::string storageDir = Paths::get(PathId::StorageDir);

    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"schema_path", required_argument, nullptr, 'S'},
        {"db_path", required_argument, nullptr, 'D'},
        {"web_folder", required_argument, nullptr, 'g'},
        {"daemon", no_argument, nullptr, 'd'},
        {"telnet", no_argument, nullptr, 't'},
        {"logfile", no_argument, nullptr, 'l'},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    // A colon marks an option that takes an argument. An unknown option or a missing argument ends
    // up in the default case, with exit code 1.
    while ((option = getopt_long(argc, argv, "hvS:D:g:tdl", longOptions, nullptr)) != -1) {
        switch (option) {
            case 'h': usage(program); return 0;
            case 'v': printf("Zovra Linux Agent version %s\n", getVersionStr()); return 0;
            case 'S': opt_schema_path = optarg; break;
            case 'D': opt_db_path = optarg; break;
            case 'g': opt_web_folder = optarg; break;
            case 'd': opt_daemon = true; break;
            case 't': opt_telnet = true; break;
            case 'l': logfile_out = true; break;
            default: usage(program); return 1;
        }
    }
    // getopt_long moves plain arguments behind the options, so anything left at optind is a stray
    // word such as "foo" in "-d foo".
    if (optind < argc) {
        fprintf(stderr, "%s: Illegal option -- %s\n", program, argv[optind]);
        usage(program);
        return 1;
    }
    // Exported before the fork, so a daemon child and any process started later inherit the chosen
    // directories. The 1 replaces values already in the environment.
    if (setenv(Paths::envName(PathId::EtcDir), opt_schema_path.c_str(), 1) != 0 ||
        setenv(Paths::envName(PathId::DbDir), opt_db_path.c_str(), 1) != 0 ||
        setenv(Paths::envName(PathId::StorageDir), storageDir.c_str(), 1) != 0) {
        fprintf(stderr, "%s: could not set the environment - %s\n", program, strerror(errno));
        return 1;
    }

    // A second agent must not take over the socket or db.xml of a running one.
    const std::string pidFile = Paths::get(PathId::PidFile);
    // Taken before the fork and before the socket is removed, so a second start gives up while the
    // first agent's files are still untouched.
    PidFileLock lock;
    switch (lock.acquire(pidFile)) {
        case PidFileLock::Locked: break;
        case PidFileLock::Taken:
            fprintf(stderr, "%s: another agent is running (\"%s\" is locked)\n", program,
                    pidFile.c_str());
            return 1;
        case PidFileLock::Failed:
            fprintf(stderr, "%s: could not open PID file (\"%s\") - %s \n", program,
                    pidFile.c_str(), strerror(errno));
            return 1;
    }

    if (opt_daemon) {
        // The fork has to come before WyxMain: only the calling thread survives in a child, so
        // threads started earlier would be missing there.
        const pid_t child = fork();
        if (child < 0) {
            fprintf(stderr, "%s: could not start daemon - %s\n", program, strerror(errno));
            return 1;
        }
        if (child > 0) {
            // The parent learns the child's id from fork and records it. A failure is only
            // reported, because the daemon is already running by then; in the foreground case
            // below it ends the program.
            if (!lock.writePid(child))
                fprintf(stderr, "%s: could not write PID file (\"%s\") - %s \n", program,
                        pidFile.c_str(), strerror(errno));
            return 0;
        }
        // Gives the daemon a session without a controlling terminal, so closing the terminal does
        // not hang it up. A freshly forked child is not a group leader, which setsid requires.
        if (setsid() < 0) {
            fprintf(stderr, "%s: could not set session - %s\n", program, strerror(errno));
            return 1;
        }
        // Leaving the start directory keeps the daemon from holding that file system busy.
        // Messages are impossible from here on, as stderr may already point to /dev/null.
        if (!detachStreams() || chdir("/") != 0) return 1;
    } else if (!lock.writePid(getpid())) {
        fprintf(stderr, "%s: could not write PID file (\"%s\") - %s \n", program, pidFile.c_str(),
                strerror(errno));
        return 1;
    }

    // WyxMain gets a new argument list with only the options it has to act on; "-d -t -g /web"
    // becomes the program name, "-t", "-g", "/web".
    std::vector<char*> args = {argv[0]};
    if (opt_telnet) args.push_back(const_cast<char*>("-t"));
    if (logfile_out) args.push_back(const_cast<char*>("-l"));
    if (!opt_web_folder.empty()) {
        args.push_back(const_cast<char*>("-g"));
        // Points into the string's own buffer, so opt_web_folder must not change while WyxMain
        // runs.
        args.push_back(&opt_web_folder[0]);
    }
    // Ends the list as in a normal argv and is left out of the count: five entries in the example
    // above give an argc of 4.
    args.push_back(nullptr);

    // Removes a socket file left by an earlier run. Holding the lock is what rules out that it
    // belongs to a running agent.
    FSUtils::rm(Paths::get(PathId::ApiSocket).c_str(), true, false);
    const int rc = WyxMain(static_cast<int>(args.size() - 1), args.data(), "");
    lock.remove();
    return rc;
}
