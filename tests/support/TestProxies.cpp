/*
 * Starts real proxy processes for a test and turns each into a port to connect to and a log to
 * read back. TinyProxy writes a config and a resolver file into the test's folder, then probes the
 * port it chose until it accepts; ScriptedProxy takes its port from the script's first output
 * line. A constructor that cannot get that far throws. The child belongs to the object, and log()
 * reads the file afresh on each call.
 */
#include "tests/support/TestProxies.h"

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/PrivateResolvConf.h"
#include "tests/support/SourceTree.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

bool accepting(int port) {
    int fd = connectLoopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A file that does not exist yet gives an empty string, so a log may be asked for before the proxy
// has written one.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

TinyProxy::TinyProxy(const TempDir& dir, const std::string& user, const std::string& password,
                     const std::string& hostsFile)
    : mLogFile(dir / "tinyproxy.log"), mPort(0) {
    // Another process can take a free port before tinyproxy binds it, so each of up to five rounds
    // picks a port again and rewrites the config; a child that is kept ends the loop.
    for (int attempt = 0; attempt < 5 && !mChild; ++attempt) {
        mPort = freeLoopbackPort();
        std::ostringstream config;
        config << "Port " << mPort << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << mLogFile
               << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " << user << " "
               << password << "\n";
        dir.writeFile("tinyproxy.conf", config.str());
        dir.writeFile("resolv.conf", "nameserver 127.0.0.1\n");
        ChildProcess::Launch launch;
        launch.argv = resolvconf::launcher(dir / "resolv.conf");
        launch.argv.insert(launch.argv.end(), {"tinyproxy", "-d", "-c", dir / "tinyproxy.conf"});
        if (!hostsFile.empty()) launch.setEnv = {{"LD_PRELOAD", nsswrapper::kLibrary}, {"NSS_WRAPPER_HOSTS", hostsFile}};
        mChild.reset(new ChildProcess(launch));
        if (!agenttest::eventually([&] { return accepting(mPort); })) mChild.reset();  // the port was taken meanwhile
    }
    if (!mChild) throw std::runtime_error("tinyproxy did not start");
}

std::string TinyProxy::log() const { return readText(mLogFile); }

std::unique_ptr<ScriptedProxy> ScriptedProxy::offering(const TempDir& dir,
                                                       const std::vector<std::string>& offers) {
    std::vector<std::string> arguments;
    for (const std::string& offer : offers) {
        arguments.push_back("--offer");
        arguments.push_back(offer);
    }
    return std::unique_ptr<ScriptedProxy>(new ScriptedProxy(dir, arguments));
}

std::unique_ptr<ScriptedProxy> ScriptedProxy::ntlm(const TempDir& dir) {
    return std::unique_ptr<ScriptedProxy>(new ScriptedProxy(dir, {"--ntlm"}));
}

ScriptedProxy::ScriptedProxy(const TempDir& dir, std::vector<std::string> arguments)
    : mLogFile(dir / "scripted_proxy.log"), mPort(0) {
    std::vector<std::string> argv = {"python3", sourcePath("tests/portal/scripted_proxy.py"), "--log",
                                     mLogFile};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    mChild.reset(new ChildProcess(argv));
    const std::string ready = mChild->readLine(60);
    // A first line of "ready 41873" gives port 41873, the text after the six characters of the
    // prefix; any other line ends up in the exception.
    if (ready.rfind("ready ", 0) != 0) throw std::runtime_error("scripted proxy: " + ready);
    mPort = std::stoi(ready.substr(6));
}

std::string ScriptedProxy::log() const { return readText(mLogFile); }
