#pragma once
// The results of management operations; the names are the values of the
// schema enumeration "ManagementRC" that the clients compare against.
enum ManagementRC {
    connectOK = 0,
    connectFailure = 1,
    AttachOK = 2,
    AttachFailure = 3,
    LoginOK = 4,
    LoginFailure = 5,
    GetReplacementCandidatesOK = 6,
    GetReplacementCandidatesFailure = 7,
    UntrustedCert = 8,
    UntrustedCertSelfSigned = 9,
    UntrustedCertExpired = 10,
    UntrustedCertDNS = 11,
    UntrustedCA = 12,
};

// The schema text of a result; "" outside the enumeration.
const char* managementRCName(int rc);
