/*
 * Turns a result number into its schema text by indexing a table, so the names must stay in
 * enumeration order.
 */
#include "libcloudBackup/portal/ManagementRC.h"

namespace {

const char* const kNames[] = {
    "connectOK",    "connectFailure",   "AttachOK",    "AttachFailure",         "LoginOK",
    "LoginFailure", "GetReplacementCandidatesOK",     "GetReplacementCandidatesFailure",
    "UntrustedCert", "UntrustedCertSelfSigned",       "UntrustedCertExpired",
    "UntrustedCertDNS", "UntrustedCA",
};

// UntrustedCA is 12, so 13 names are required; their order is not checked.
static_assert(sizeof kNames / sizeof kNames[0] == UntrustedCA + 1, "one name per result");

}  // namespace

const char* managementRCName(int rc) {
    if (rc < 0 || rc > UntrustedCA) return "";
    return kNames[rc];
}
