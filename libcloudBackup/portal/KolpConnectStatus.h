#pragma once
// The numbers a portal connector reports to its owners; owners show them
// and compare against them, so they never change.

enum eKolpConnectStatus {
    eKolpIdle = 0,
    eKolpResolvingSrv = 1,
    eKolpResolvingAddress = 2,
    eKolpConnecting = 3,
    eKolpConnected = 4,
    eKolpWaitingRetry = 5,
    eKolpFailedPermanent = 6,
    eKolpFailedUntrustedCA = 7,
    eKolpFailedSelfSigned = 8,
    eKolpFailedExpired = 9,
    eKolpFailedNameMismatch = 10,
};

// The kind of a failure given to disconnect; any value above 4 counts as 5.
enum eKolpPermanentType {
    eKolpTransient = 0,
    eKolpUntrustedCA = 1,
    eKolpSelfSigned = 2,
    eKolpCertExpired = 3,
    eKolpNameMismatch = 4,
    eKolpPermanentOther = 5,
};

enum eKolpTrafficType {
    eKolpTrafficTransfer = 0,
    eKolpTrafficManagement = 1,
};
