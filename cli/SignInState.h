#pragma once
// Whether the device is signed in to a server, as the agent's status report
// tells it: for the commands whose refusal by the agent means "sign in
// first" when it is not.
#include "cli/BackupConn.h"
#include "db/DataSet.h"

class SignInState {
public:
    // True when the report names a server type: signed in, perhaps since
    // dropped by the portal, with settings a sign-out clears.
    static bool namesServer(const DataSet& report);
    // True when the report names no server type (never signed in, or
    // signed out) or no portal attachment.
    static bool signedOut(const DataSet& report);
    // The agent's status report; false when it could not be read.
    static bool readReport(BackupConn& conn, DataSet& report);
    // True when the report says the device is connected to its server now.
    static bool connected(const DataSet& report);
    // Reads the report; when signed out, tells the user to sign in first
    // and answers true. False when signed in or the report could not be
    // read.
    static bool reportIfSignedOut(BackupConn& conn);
    // For a request the agent refused: tells the user to sign in first when
    // signed out, else why it failed (CLICommand::reportFailure); the
    // result code.
    static int reportRefusal(BackupConn& conn, const std::string& answer);
    // The line that tells the user to sign in first, on standard error.
    static void tellSignInFirst();
};
