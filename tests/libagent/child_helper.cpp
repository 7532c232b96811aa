// A small program the process tests start as a child. The first argument
// names what it does:
//   exit N            exit with status N
//   print A B ...     write each argument as a line to standard output, exit 0
//   stderr TEXT       write TEXT and a line feed to standard error, exit 0
//   cat               copy standard input to standard output
//   ids               print "uid gid groups..." of the process
//   setup             print the dispositions of SIGINT SIGQUIT SIGPIPE
//                     ("dfl"/"ign"/"other"), whether SIGTERM is blocked, and
//                     whether the process leads its own group
//   wait-file PATH [STARTED]  create STARTED if given, wait until PATH
//                     exists, exit 0
//   ignore-term PATH  ignore SIGTERM, create PATH, then sleep until killed
//   sleep             sleep until killed
//   raise SIG         end itself with signal SIG
//   fds               print the numbers of its open descriptors
//   env NAME ...      print NAME=value, or NAME unset, for each NAME
//   cwd               print its working folder
//   nice              print its niceness
//   dispositions SIG ...  print "dfl"/"ign"/"other" for each signal number
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

const char* disposition(int sig) {
    struct sigaction act;
    if (sigaction(sig, nullptr, &act) != 0) return "error";
    if (act.sa_handler == SIG_DFL) return "dfl";
    if (act.sa_handler == SIG_IGN) return "ign";
    return "other";
}

[[noreturn]] void sleepForever() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* mode = argv[1];
    if (!strcmp(mode, "exit") && argc > 2) return atoi(argv[2]);
    if (!strcmp(mode, "print")) {
        for (int i = 2; i < argc; ++i) printf("%s\n", argv[i]);
        return 0;
    }
    if (!strcmp(mode, "stderr") && argc > 2) {
        fprintf(stderr, "%s\n", argv[2]);
        return 0;
    }
    if (!strcmp(mode, "cat")) {
        char buf[4096];
        ssize_t n;
        while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
            if (write(STDOUT_FILENO, buf, static_cast<size_t>(n)) != n) return 1;
        return n < 0 ? 1 : 0;
    }
    if (!strcmp(mode, "ids")) {
        gid_t groups[64];
        int n = getgroups(64, groups);
        if (n < 0) return 1;
        printf("%u %u", static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()));
        for (int i = 0; i < n; ++i) printf(" %u", static_cast<unsigned>(groups[i]));
        printf("\n");
        return 0;
    }
    if (!strcmp(mode, "setup")) {
        sigset_t mask;
        if (sigprocmask(SIG_SETMASK, nullptr, &mask) != 0) return 1;
        printf("%s %s %s %s %s\n", disposition(SIGINT), disposition(SIGQUIT), disposition(SIGPIPE),
               sigismember(&mask, SIGTERM) ? "blocked" : "open",
               getpgid(0) == getpid() ? "leader" : "member");
        return 0;
    }
    if (!strcmp(mode, "wait-file") && argc > 2) {
        if (argc > 3) {
            int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return 1;
            close(fd);
        }
        while (access(argv[2], F_OK) != 0) usleep(10000);
        return 0;
    }
    if (!strcmp(mode, "ignore-term") && argc > 2) {
        signal(SIGTERM, SIG_IGN);
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return 1;
        close(fd);
        sleepForever();
    }
    if (!strcmp(mode, "fds")) {
        DIR* dir = opendir("/proc/self/fd");
        if (!dir) return 1;
        const int own = dirfd(dir);
        const char* separator = "";
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
            printf("%s%s", separator, entry->d_name);
            separator = " ";
        }
        printf("\n");
        closedir(dir);
        return 0;
    }
    if (!strcmp(mode, "env")) {
        for (int i = 2; i < argc; ++i) {
            const char* value = getenv(argv[i]);
            if (value)
                printf("%s=%s\n", argv[i], value);
            else
                printf("%s unset\n", argv[i]);
        }
        return 0;
    }
    if (!strcmp(mode, "cwd")) {
        char path[PATH_MAX];
        if (!getcwd(path, sizeof path)) return 1;
        printf("%s\n", path);
        return 0;
    }
    if (!strcmp(mode, "nice")) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        if (nice == -1 && errno != 0) return 1;
        printf("%d\n", nice);
        return 0;
    }
    if (!strcmp(mode, "dispositions")) {
        for (int i = 2; i < argc; ++i) printf("%s%s", i > 2 ? " " : "", disposition(atoi(argv[i])));
        printf("\n");
        return 0;
    }
    if (!strcmp(mode, "sleep")) sleepForever();
    if (!strcmp(mode, "raise") && argc > 2) {
        int sig = atoi(argv[2]);
        signal(sig, SIG_DFL);
        raise(sig);
        return 1;
    }
    return 2;
}
