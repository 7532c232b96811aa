#include "cli/CloudSyncUnavailable.h"

#include "cli/SignInState.h"

#include <cstdio>

int CloudSyncUnavailable::report(BackupConn& conn) {
    if (!SignInState::reportIfSignedOut(conn)) fputs("Failed: cloud sync is not available on this device\n", stderr);
    return 4;
}
