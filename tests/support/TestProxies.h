#pragma once
// HTTP proxies on 127.0.0.1 for one test, each writing a log the test reads:
// tinyproxy with Basic authentication of one user, and the scripted proxy
// of tests/portal/ (chosen Proxy-Authenticate lines, or an NTLM handshake
// that opens the tunnel on the type-3 message).
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

class TinyProxy {
public:
    // With a hosts file ("address name" lines), tinyproxy resolves names
    // through it (nss_wrapper; see nsswrapper::usable()); other look-ups
    // stay on loopback (see PrivateResolvConf.h).
    TinyProxy(const TempDir& dir, const std::string& user, const std::string& password,
              const std::string& hostsFile = "");

    int port() const { return mPort; }
    std::string log() const;

private:
    std::string mLogFile;
    int mPort;
    std::unique_ptr<ChildProcess> mChild;
};

class ScriptedProxy {
public:
    // Every CONNECT is refused with 407 and these Proxy-Authenticate values.
    static std::unique_ptr<ScriptedProxy> offering(const TempDir& dir, const std::vector<std::string>& offers);
    // NTLM: 407 until a type-3 message, then the tunnel.
    static std::unique_ptr<ScriptedProxy> ntlm(const TempDir& dir);

    int port() const { return mPort; }
    // One line per request: the request line, then "type1", "type3 user=<name>" or "basic".
    std::string log() const;

private:
    ScriptedProxy(const TempDir& dir, std::vector<std::string> arguments);

    std::string mLogFile;
    int mPort;
    std::unique_ptr<ChildProcess> mChild;
};
