#pragma once
// The test portal (tests/portal/) as a child process for one test: started
// in a TempDir of its own with certificates from TestCertificates, ready
// once it printed its ready line, stopped (and waited for) by the
// destructor. Every method is a command on its control channel; each opens
// its own control connection, so any thread may call them, also while
// another call (a request to the agent) is waiting.
#include "tests/support/JsonValue.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ChildProcess;

class TestPortal {
public:
    // The certificates a TLS listener can show; all but WrongName name "portal.test".
    enum class Cert {
        Good,          // under the test CA "ca"
        SelfSigned,
        Expired,       // under "ca", validity over
        WrongName,     // under "ca", for "other.test"
        OtherCA,       // under "ca2", authority not sent
        OtherCAChain,  // under "ca2", authority sent along
    };

    // What the portal does with an agent's request to method and path.
    struct Route {
        std::string method = "GET";
        std::string path;
        int status = 200;
        std::string body;
        size_t bodySize = 0;   // >0: that many bytes of TestPortal::pattern instead of body
        double delaySeconds = 0;
        std::string action = "answer";  // "answer", "close", "bad_frame", "no_answer"
    };

    struct Answer {
        int status;
        std::string body;
    };

    // A user and the device it attaches (tests/portal/testportal/accounts.py):
    // attach with password gets secret, device, uid and lastLogin (when not
    // empty); the device's login with secret gets the default login members
    // updated by login (a null member drops one), or refusal {"status", "rc",
    // "msg"} when set. devices are the user's computers already on the portal
    // ({"deviceName", "deviceUID", "hostname"}): the replacement candidates,
    // and the identities an attach with deviceToReplace takes over.
    struct Account {
        std::string user;
        std::string password;
        std::string device;
        std::string secret;
        int uid = 1;
        JsonValue::Object login;
        JsonValue::Object refusal;
        std::string lastLogin;
        JsonValue::Array devices;

        // USER with password "USER password" and secret "USER-secret",
        // attaching DEVICE, subscribed to SERVICES.
        static Account subscriber(const std::string& user, const std::string& device,
                                  std::initializer_list<const char*> services);
        // The login's "services" member that subscribes an account to SERVICES.
        static JsonValue::Array subscriptions(std::initializer_list<const char*> services);
    };

    TestPortal();
    ~TestPortal();
    TestPortal(const TestPortal&) = delete;
    TestPortal& operator=(const TestPortal&) = delete;

    // A TLS listener with that certificate, made on first use; its port.
    int listen(Cert cert);
    // A TLS listener of the test's own name and PEM (key, certificate, chain).
    int listen(const std::string& name, const std::string& pem);
    // A TLS relay with that PEM to the plain port target on 127.0.0.1
    // (testportal/relay.py); its port.
    int tlsRelay(const std::string& name, const std::string& pem, int target);
    // Bound, never listening: connects are refused.
    int refusingPort(const std::string& name);
    // Accepts TCP and never says a byte (TLS handshakes hang).
    int silentPort(const std::string& name);
    // Never completes a TCP connect: the accept queue is kept full.
    int unansweredPort(const std::string& name);

    void route(const Route& route);
    // A route for the requests carrying that user-defined command only; it
    // wins over one for the same method and path without a command.
    void route(const Route& route, const std::string& command);
    // The NAS role of a listener (testportal/nas.py): the members
    // "serverType", "attach" and "login" as its nas_role command takes them.
    void nasRole(const std::string& listener, JsonValue::Object role);
    // Entries of the log that have every member of match, from index since on.
    std::vector<JsonValue> log(const JsonValue::Object& match = {}, int since = 0);
    // The first count matching entries from index since on; throws when they
    // do not come within timeoutSeconds.
    std::vector<JsonValue> waitFor(const JsonValue::Object& match, int count = 1, double timeoutSeconds = 60,
                                   int since = 0);
    // The index the next log entry will get: a since for later reads.
    int mark();
    // Refusals: the errors the portal answers on its own judgment, as a real
    // portal would (log entries "refusal", tests/portal/testportal/transfer.py).
    // Any that the test did not allow fails it: they are checked after every
    // test (by a listener of the test run) and when the portal goes.
    // Refusals with every member of match are scripted by the current test;
    // the allowance ends with the test.
    void allowRefusals(const JsonValue::Object& match);
    // Fails the current test for each refusal since the last check that no
    // allowance covers, and ends the allowances.
    void checkRefusals();
    // A request of the portal's own to the agent on its newest open connection.
    Answer request(const std::string& method, const std::string& path, const std::string& body = "",
                   double timeoutSeconds = 60);
    // Adds or replaces an account.
    void account(const Account& account);
    // Updates the portal's public information ("getPublicInfo"); a null
    // member drops one. At first it holds "hasWebSSO" "false".
    void publicInfo(const JsonValue::Object& info);
    // The portal's "activateDevice" to the agent on its newest open
    // connection; the device's secret becomes secret before it goes.
    Answer activate(const std::string& device, const std::string& secret, int uid = 1);
    // Closes the portal's end of its newest open connection.
    void closeConnection();
    // Ends the portal at once (SIGKILL), as a crash would: its links drop
    // without a TLS close. Later commands fail.
    void kill();

    // Transfer side (tests/portal/testportal/transfer.py). A script says how
    // the portal answers the agent's transfer requests of one message type
    // ("msg_type" absent: every type): "reply" (a message in the JSON form of
    // tlv.py) or "error"/"text", "delay", "action" "silence", "hold" n
    // (answered in reverse order), "fault", "frame_size".
    void transferScript(const JsonValue::Object& script);
    // A request of the portal's own (an encoded TLV message) on its newest
    // open connection; its sequence number. transferReply waits for the
    // agent's encoded reply.
    int transferRequest(const std::string& message);
    std::string transferReply(int seq, double timeoutSeconds = 60);
    // The portal's own codec: the encoding of a message's JSON form (segments
    // of random sizes up to maxSegment when seed >= 0), and the differences
    // it finds reading bytes against a JSON form.
    std::string tlvEncode(const JsonValue& message, int maxSegment = 16384, int seed = -1);
    std::vector<std::string> tlvCheck(const JsonValue& message, const std::string& bytes);

    // Object storage (tests/portal/testportal/storage.py): an HTTPS endpoint
    // with a certificate of the test CA for 127.0.0.1, started on first use;
    // its base URL "https://127.0.0.1:<port>".
    std::string storage();

    // One control command; throws std::runtime_error when the portal answers not ok.
    JsonValue command(const JsonValue::Object& message);

    TestCertificates& certificates() { return *mCertificates; }
    // The test CA's certificate file, for the agent's trust store.
    std::string caFile() const { return mCertificates->crt("ca"); }
    // The portal's process, for what it costs a benchmark.
    pid_t pid() const;
    const std::string& folder() const { return mDir.path(); }
    // The control channel's unix socket, for a client outside the test.
    const std::string& controlSocket() const { return mControl; }

    // n bytes cycling through a..z: the body of a route with bodySize n.
    static std::string pattern(size_t n);

private:
    std::string pemFor(Cert cert);
    std::string stderrText() const;

    TempDir mDir;
    std::unique_ptr<TestCertificates> mCertificates;
    std::string mControl;
    std::unique_ptr<ChildProcess> mChild;
    std::mutex mLock;
    std::map<Cert, int> mPorts;
    std::string mStorage;
    std::vector<JsonValue::Object> mAllowedRefusals;
    // The log index from which refusals are still to be checked.
    int mRefusalsFrom = 0;
};
