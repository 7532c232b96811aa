/*
 * Turns each call into a JSON command for the test portal and unpacks the fields of its answer.
 * The constructor comes first: it has a certificate made, starts the listener under the name "web"
 * and keeps the port from the answer. Files, devices and sessions are held by the portal, not
 * here. The object keeps only a reference to the portal, which must outlive it, and its end does
 * not stop the listener; close() does.
 */
#include "tests/support/PortalWebApp.h"

#include "common/StringUtils.h"

PortalWebApp::PortalWebApp(TestPortal& portal) : mPortal(portal) {
    TestCertificates::Server server;
    server.name = "webapp";
    std::string pem = mPortal.certificates().makeServer(server);
    mPort = mPortal.command({{"cmd", "web_listen"}, {"name", "web"}, {"pem", pem}})["port"].asInt();
}

void PortalWebApp::device(const std::string& uid, const std::string& secret) {
    mPortal.command({{"cmd", "web_device"}, {"uid", uid}, {"secret", secret}});
}

std::string PortalWebApp::putFile(const std::string& path, const std::string& data, const std::string& etag,
                                  bool readOnly) {
    // The data travels as base64 because a JSON string cannot carry arbitrary bytes: "abc" goes
    // out as "YWJj".
    return mPortal
        .command({{"cmd", "web_file"},
                  {"path", path},
                  {"body_b64", StringUtils::base64Encode(data.data(), unsigned(data.size()))},
                  {"etag", etag},
                  {"readonly", readOnly}})["etag"]
        .asString();
}

PortalWebApp::File PortalWebApp::file(const std::string& path) {
    JsonValue answer = mPortal.command({{"cmd", "web_file_get"}, {"path", path}});
    File out;
    out.exists = answer["exists"].asBool();
    // A missing file keeps the defaults of File: empty texts, 0 versions, not read-only.
    if (!out.exists) return out;
    out.etag = answer["etag"].asString();
    out.versions = answer["versions"].asInt();
    out.data = StringUtils::base64Decode(answer["body_b64"].asString());
    out.readOnly = answer["readonly"].asBool();
    return out;
}

void PortalWebApp::route(const std::string& name, const JsonValue::Object& behaviour) {
    JsonValue::Object message = behaviour;
    // Set after the copy, so a "cmd" or "route" key in behaviour cannot replace these.
    message["cmd"] = "web_route";
    message["route"] = name;
    mPortal.command(message);
}

void PortalWebApp::clearSessions() { mPortal.command({{"cmd", "web_sessions_clear"}}); }

void PortalWebApp::close() { mPortal.command({{"cmd", "web_close"}, {"name", "web"}}); }

std::vector<JsonValue> PortalWebApp::requests(JsonValue::Object match, int since) {
    // match is a by-value copy, and a "kind" the caller gave is overwritten.
    match["kind"] = "web";
    return mPortal.log(match, since);
}

std::vector<JsonValue> PortalWebApp::waitFor(JsonValue::Object match, int count, double timeoutSeconds, int since) {
    match["kind"] = "web";
    return mPortal.waitFor(match, count, timeoutSeconds, since);
}
