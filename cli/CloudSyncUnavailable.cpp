#include "cli/CloudSyncUnavailable.h"

#include "cli/SignInState.h"

#include <cstdio>

int CloudSyncUnavailable::report(BackupConn& conn) {
    DataSet report;
    const bool read = SignInState::readReport(conn, report);
    if (read && SignInState::signedOut(report))
        SignInState::tellSignInFirst();
    else if (read && !SignInState::connected(report))
        // Between two links (a sign-in again, sync just switched on): the
        // agent's own word for it, as its refusals give it.
        fputs("Failed: Not connected to portal\n", stderr);
    else
        fputs("Failed: cloud sync is not available on this device\n", stderr);
    return 4;
}
