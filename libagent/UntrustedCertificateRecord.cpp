/*
 * Loads and stores the record of a certificate that failed verification, and stores an accepted
 * authority under a path of its own. read picks the record out of the /config object, while write
 * replaces the object at kPath. Member names have to match between the two, as nothing else ties a
 * field to its stored value. Failures that arrive as an Exception are logged and turned into an
 * empty record or false.
 */
#include "libagent/UntrustedCertificateRecord.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DBInterface.h"
#include "db/DataSet.h"

const char* const UntrustedCertificateRecord::kPath = "/config/untrustedCertificate";
const char* const UntrustedCertificateRecord::kTrustedCAPath = "/config/extTrustedCA";

UntrustedCertificateRecord UntrustedCertificateRecord::read(DBInterface& db) {
    UntrustedCertificateRecord record;
    try {
        DataSet config = db.get("/config", nullptr, false, false);
        DataSet stored = config.getAttributeNoThrow("untrustedCertificate");
        // No stored record is a normal case and returns the defaults without a log line.
        if (stored == DataSet::NullDataSet) return record;
        stored.getOptionalStringVal("caName", record.caName);
        stored.getOptionalStringVal("organization", record.organization);
        stored.getOptionalStringVal("organizationUnit", record.organizationUnit);
        stored.getOptionalStringVal("SHA1Fingerprint", record.sha1Fingerprint);
        stored.getOptionalStringVal("certificate", record.certificate);
        record.isUntrustedCA = stored.getBoolValueIfExist("isUntrustedCA", false);
        record.trustCert = stored.getBoolValueIfExist("trustCert", false);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "NonBlockingSSLConnector: Failed to read %s: %s", kPath,
                 e.getFullText().c_str());
        // Returns a fresh record, so fields read before the failure do not reach the caller.
        return UntrustedCertificateRecord();
    }
    return record;
}

bool UntrustedCertificateRecord::write(DBInterface& db) const {
    DataSet record(DataSet::OBJ, "UntrustedCertificate");
    record.setAttribute("caName", DataSet(caName.c_str()));
    record.setAttribute("organization", DataSet(organization.c_str()));
    record.setAttribute("organizationUnit", DataSet(organizationUnit.c_str()));
    record.setAttribute("isUntrustedCA", DataSet(isUntrustedCA));
    record.setAttribute("SHA1Fingerprint", DataSet(sha1Fingerprint.c_str()));
    record.setAttribute("trustCert", DataSet(trustCert));
    record.setAttribute("certificate", DataSet(certificate.c_str()));
    try {
        // A refusal can come as a false result or as an exception; callers get false for both.
        return db.setWithTransaction(kPath, record);
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "FAILD to set CA details: %s", e.getFullText().c_str());
        return false;
    }
}

// Leaves the record at kPath alone, its trustCert included.
bool UntrustedCertificateRecord::writeTrustedCA(DBInterface& db, const std::string& pem) {
    DataSet authority(DataSet::OBJ, "ExtTrustedCA");
    authority.setAttribute("certificate", DataSet(pem.c_str()));
    try {
        return db.setWithTransaction(kTrustedCAPath, authority);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "NonBlockingSSLConnector: Failed to store %s: %s", kTrustedCAPath,
                 e.getFullText().c_str());
        return false;
    }
}
