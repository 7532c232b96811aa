// The connector's fixed rules: the back-off after transient failures and the
// failure texts and kinds of refused handshakes.
#include "libcloudBackup/portal/KOLPConnector.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <cstdlib>

// Checks two static rules of the connector by direct calls, without a connection or a main loop:
// how long it waits before a retry, and which text and kind a refused handshake gets. Both tests
// walk a table of inputs and expected results. The wait is drawn at random, so it is checked
// against a range over many seeds, while the handshake results are exact.
TEST(KOLPConnectorRulesTest, BackOffGrowsWithFailuresPerServer) {
    // n is the failures divided by the servers. Up to n = 5 the upper end is the interval times 4
    // to the power n - 1, and the lower end is half of it: 4 failures on 2 servers give n = 2, so
    // 30 * 4 = 120 and 60.
    const struct {
        int failures;
        size_t servers;
        int interval;
        bool candidatesLeft;
        int low;
        int high;
    } cases[] = {
        {1, 2, 30, true, 0, 0},         // the other server is tried at the next tick
        {2, 2, 30, false, 15, 30},      // n = 1
        {4, 2, 30, false, 60, 120},     // n = 2
        {10, 2, 30, false, 3840, 7680}, // n = 5
        {12, 2, 30, false, 1800, 3600}, // n > 5
        {40, 2, 30, false, 1800, 3600},
        {1, 2, 30, false, 0, 0},        // n = 0
        {3, 0, 30, false, 240, 480},    // no servers: the count undivided (n = 3)
        {2, 2, 0, false, 0, 0},         // interval 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.failures << " failures, " << c.servers << " servers");
        // Where both ends are 0 the wait must be exactly 0 with every seed.
        for (unsigned seed = 1; seed <= 50; ++seed) {
            srand(seed);
            const int delay = KOLPConnector::retryDelay(c.failures, c.servers, c.interval, c.candidatesLeft);
            EXPECT_GE(delay, c.low);
            EXPECT_LE(delay, c.high);
        }
    }
    // Both ends of a range are drawn.
    bool low = false;
    bool high = false;
    // With n = 1 and an interval of 2 the range is just 1 to 2, so few seeds should be needed;
    // 2,000 is only the limit.
    for (unsigned seed = 1; seed <= 2000 && !(low && high); ++seed) {
        srand(seed);
        const int delay = KOLPConnector::retryDelay(2, 2, 2, false);
        low = low || delay == 1;
        high = high || delay == 2;
    }
    EXPECT_TRUE(low && high);
}

TEST(KOLPConnectorRulesTest, RefusedHandshakesByVerificationResult) {
    // Code 0 means that verification found no error, so the handshake's own text is used and the
    // failure is transient.
    const struct {
        int code;
        const char* text;
        eKolpPermanentType type;
    } cases[] = {
        {X509_V_ERR_CERT_HAS_EXPIRED, "Connection refused: certificate has expired", eKolpCertExpired},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "Connection refused: self signed certificate", eKolpSelfSigned},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "Connection refused: self signed certificate in certificate chain",
         eKolpUntrustedCA},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "Connection refused: unable to get local issuer certificate",
         eKolpPermanentOther},
        {X509_V_ERR_INVALID_CA, "Connection refused: invalid CA certificate", eKolpUntrustedCA},
        {X509_V_ERR_HOSTNAME_MISMATCH, "Connection refused: hostname mismatch", eKolpNameMismatch},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, "Connection refused: IP address mismatch", eKolpNameMismatch},
        {0, "Connection refused: handshake text", eKolpTransient},
    };
    for (const auto& c : cases) {
        std::string text;
        // The start value differs from the kind expected for code 0, so that row passes only if
        // the call sets it.
        eKolpPermanentType type = eKolpPermanentOther;
        KOLPConnector::verifyFailure(c.code, "handshake text", text, type);
        EXPECT_EQ(c.text, text) << c.code;
        EXPECT_EQ(c.type, type) << c.code;
    }
}
