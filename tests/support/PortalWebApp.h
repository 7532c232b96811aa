#pragma once
// The test portal's web application (tests/portal/testportal/webapp.py) as
// edit-online reaches it: an HTTPS listener on the test CA's "localhost"
// certificate, the device it accepts, the files it serves with their eTags,
// per-route behaviour and the log of its requests. Wraps the portal's
// control commands; any thread may call it.
#include "tests/support/JsonValue.h"
#include "tests/support/TestPortal.h"

#include <string>
#include <vector>

class PortalWebApp {
public:
    struct File {
        bool exists = false;
        std::string etag;
        int versions = 0;
        std::string data;
        bool readOnly = false;
    };

    // Starts the listener.
    explicit PortalWebApp(TestPortal& portal);

    int port() const { return mPort; }
    // The portal's server name as the configuration gives it.
    std::string serverName() const { return "localhost:" + std::to_string(mPort); }

    void device(const std::string& uid, const std::string& secret);
    // Stores a file at its decoded portal path; its eTag (a new one when empty).
    std::string putFile(const std::string& path, const std::string& data, const std::string& etag = "",
                        bool readOnly = false);
    File file(const std::string& path);
    // Behaviour of one route ("session", "login", "propfind", "download",
    // "upload"): "status", "delay" and "slow" (seconds), "drop" ("before",
    // "middle"), "length" ("exact", "lower", "tight", "none"), "body", and
    // "prefix" (propfind) or "rc" (upload). An empty object restores the default.
    void route(const std::string& name, const JsonValue::Object& behaviour);
    // Forgets every session, as when the portal restarts.
    void clearSessions();
    // Stops the listener: connects are refused from then on.
    void close();

    // The logged requests matching the fields (kind "web" added), from index since.
    std::vector<JsonValue> requests(JsonValue::Object match = {}, int since = 0);
    std::vector<JsonValue> waitFor(JsonValue::Object match, int count = 1, double timeoutSeconds = 60,
                                   int since = 0);

private:
    TestPortal& mPortal;
    int mPort;
};
