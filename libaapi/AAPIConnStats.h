#pragma once
// A diagnostic snapshot of one AAPI connection.
struct AAPIConnStats {
    int inputState;
    int outputState;
    int inputTimer;
    int outputTimer;
    int transmitBusy;
    int partialRequests;
    int completeRequestsWaiting;
};
