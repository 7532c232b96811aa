/*
 * Matches a path and call kind against the control file's lines; the first nonzero errno found is
 * logged and returned.
 */
#define _GNU_SOURCE
#include "control.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void recordHit(int found, const char* path) {
    const char* hits = getenv("ZOVRA_FAULTFS_HITS");
    if (!hits) return;
    /* O_APPEND puts each entry at the end, even with several processes writing. */
    int out = (int)syscall(SYS_openat, AT_FDCWD, hits, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    char entry[4200];
    int n = snprintf(entry, sizeof(entry), "%d %s\n", found, path);
    /* snprintf returns the untruncated length, so it is capped at the 4199 characters the buffer
       holds. */
    if (n > 0) syscall(SYS_write, out, entry, (size_t)(n < (int)sizeof(entry) ? n : (int)sizeof(entry) - 1));
    syscall(SYS_close, out);
}

int faultfs_fault_for(const char* path, char kind) {
    const char* control = getenv("ZOVRA_FAULTFS_CONTROL");
    if (!control || !path) return 0;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, control, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[8192];
    long length = syscall(SYS_read, fd, text, sizeof(text) - 1);
    syscall(SYS_close, fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    int found = 0;
    for (char* line = text; line && *line && !found;) {
        char* next = strchr(line, '\n');
        if (next) *next++ = '\0';
        char* space = strchr(line, ' ');
        if (space) {
            *space = '\0';
            const char* prefix = space + 1;
            /* In "13d /a" letters becomes "d", so kind 'd' matches and 's' does not; atoi still
               reads 13. */
            const char* letters = line + strspn(line, "0123456789");
            const int kindListed = !*letters || strchr(letters, kind) != NULL;
            /* The prefix is compared as plain text: "/a/b" also catches "/a/bc". */
            if (*prefix && kindListed && strncmp(path, prefix, strlen(prefix)) == 0) found = atoi(line);
        }
        line = next;
    }
    if (found) recordHit(found, path);
    return found;
}
