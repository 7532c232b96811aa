#pragma once
// zovra-agent started as a child the way the README runs it: every folder
// (schema, data, storage, installation folder with socket and web pages,
// log, pid and id files) inside one temporary folder, moved there by the
// environment. The child's output goes to a file the test reads. Users and
// groups come from nss_wrapper's files when it is installed, so the socket
// gets a real "zovra" group without touching the system's databases.
// Names go to the folder's resolv.conf only (see PrivateResolvConf.h):
// "nameserver 127.0.0.1" unless the test writes its own.
#include "common/Paths.h"
#include "db/DataSet.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/PrivateResolvConf.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace agenttest {

constexpr gid_t kZovraGid = 4242;
const char* const kNssWrapper = nsswrapper::kLibrary;
inline bool useNssWrapper() { return nsswrapper::usable(); }

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void copyFile(const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << slurp(from);
}

// Runs a shell command, its standard output captured.
inline std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

class AgentProcess {
public:
    // The layout under root; root must outlive the process.
    explicit AgentProcess(const TempDir& root) : mRoot(root.path()) {
        for (const char* dir : {"etc", "data", "storage", "install", "install/res", "log"})
            mkdir((mRoot + "/" + dir).c_str(), 0755);
        copyFile(sourcePath("res/schema.xml"), path("etc/schema.xml"));
        copyFile(sourcePath("res/db-defaults.xml"), path("etc/db-defaults.xml"));
        copyFile(builtPath(ZOVRA_GUI_ZIP_FILE), path("install/res/gui.zip"));
        std::ofstream(path("passwd")) << "root:x:0:0:root:/root:/bin/sh\n";
        std::ofstream(path("group")) << "root:x:0:\nzovra:x:4242:\n";
        std::ofstream(path("os-release")) << "NAME=\"Test Linux\"\nVERSION_ID=\"1.2\"\n";
        std::ofstream(path("resolv.conf")) << "nameserver 127.0.0.1\n";
    }

    std::string path(const std::string& relative) const { return mRoot + "/" + relative; }
    std::string socketPath() const { return path("install/res/zovrad_api"); }
    std::string dbFile() const { return path("data/db.xml"); }
    std::string output() const { return slurp(path("out.txt")); }

    // The environment of the README's run command; withDirs false leaves
    // the schema and data folders to the options.
    std::map<std::string, std::string> environment(bool withDirs = true) const {
        std::map<std::string, std::string> env = {
            {"ZOVRA_STORAGEDIR", path("storage")},
            {"ZOVRA_INSTALLDIR", path("install")},
            {"ZOVRA_API_SOCKET", socketPath()},
            {"ZOVRA_MSG_PIPE", path("install/res/naspipe")},
            {"ZOVRA_WEB_ZIP", path("install/res/gui.zip")},
            {"ZOVRA_WEB_DIR", path("install/res/www")},
            {"ZOVRA_LOGDIR", path("log")},
            {"ZOVRA_LOGFILE", path("log/agent.log")},
            {"ZOVRA_PIDFILE", path("zovra-agent.pid")},
            {"ZOVRA_OSID_FILE", path("osid")},
            {"ZOVRA_UPLOAD_DIR", path("upload")},
            {"ZOVRA_OS_RELEASE", path("os-release")},
            {"ZOVRA_RESOLV_CONF", path("resolv.conf")},
            {"ZOVRA_BACKUP_START_DELAY", "0"},
            // Folders the agent writes on its own at start or during a run.
            {"ZOVRA_REPORT_TMPDIR", path("tmp")},
            {"ZOVRA_SYSLOG_CONF", path("syslog.conf")},
            {"ZOVRA_DEVCONF_CACHE_DIR", path("devconf")},
            {"ZOVRA_RUNDIR", path("run")},
            {"ZOVRA_EXCLUDE_RULE_FILE", path("run/ExcludeRule.txt")},
            {"ZOVRA_RSYNC_DAEMON_LOG", path("log/rsync.log")},
            {"ZOVRA_SYNC_ROOT", path("Cumulo")},
            // Else the cache lies on the volume of the synced folders, e.g. /.zovra.
            {"ZOVRA_SYNC_CACHE_ROOT", path("cloudSync")},
        };
        if (withDirs) {
            env["ZOVRA_ETCDIR"] = path("etc");
            env["ZOVRA_DBDIR"] = path("data") + "/";
        }
        if (useNssWrapper()) {
            env["LD_PRELOAD"] = kNssWrapper;
            env["NSS_WRAPPER_PASSWD"] = path("passwd");
            env["NSS_WRAPPER_GROUP"] = path("group");
        }
        for (const auto& e : mPortalEnv) env[e.first] = e.second;
        return env;
    }

    // Later starts reach link's portal by name and trust its test CA.
    void usePortal(const AgentPortal& link) { mPortalEnv = link.environment(mRoot); }

    // Later starts run the agent through this command (e.g. setpriv and its
    // options), which must end by executing the program it is given.
    void useLauncher(const std::vector<std::string>& launcher) { mLauncher = launcher; }

    // Starts the agent with these arguments and environment, output to
    // out.txt (appended, so restarts keep the earlier trace).
    void start(const std::vector<std::string>& args = {},
               const std::map<std::string, std::string>& env = {}, bool useDefaultEnv = true) {
        std::map<std::string, std::string> all = useDefaultEnv ? environment() : env;
        if (useDefaultEnv)
            for (const auto& e : env) all[e.first] = e.second;
        mChild = spawn(args, all);
    }

    // Another agent on the same folders; a running one is killed when the
    // result goes.
    std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env) const {
        ChildProcess::Launch launch;
        launch.argv = resolvconf::launcher(path("resolv.conf"));
        launch.argv.insert(launch.argv.end(), mLauncher.begin(), mLauncher.end());
        launch.argv.push_back(builtPath(ZOVRA_AGENT_BIN));
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.setEnv = env;
        launch.unsetEnv = {"ZOVRA_ETCDIR", "ZOVRA_DBDIR"};
        launch.workingDir = mRoot;
        launch.outputFile = path("out.txt");
        launch.stopSignal = SIGKILL;
        return std::make_unique<ChildProcess>(launch);
    }

    // The exit code, or -1 when it did not end in time.
    int waitExit(int timeoutMs = 20000) {
        if (!mChild) return -1;
        const int code = mChild->waitExit(timeoutMs);
        if (code != -1) mChild.reset();
        return code;
    }

    // Connects the client once the socket accepts; false after the time.
    bool connect(AAPITestClient& client, int timeoutMs = 20000) const {
        return eventually([&] { return client.connectTo(socketPath()) == 0; }, timeoutMs);
    }

    // Ends the agent with SIGTERM; its exit code.
    int terminate() {
        if (!mChild) return -1;
        mChild->signal(SIGTERM);
        return waitExit();
    }

    pid_t pid() const { return mChild ? mChild->pid() : -1; }

private:
    std::string mRoot;
    std::map<std::string, std::string> mPortalEnv;
    std::vector<std::string> mLauncher;
    std::unique_ptr<ChildProcess> mChild;
};

// GET over the socket; the answer's data set (null when not 200).
inline DataSet apiGet(AAPITestClient& client, const std::string& uri) {
    AAPITestResponse response;
    if (!client.request(0, uri, "", response) || response.status != 200) return DataSet::NullDataSet;
    return DataSet::fromXML(response.body);
}

inline int apiPut(AAPITestClient& client, const std::string& uri, const std::string& body) {
    AAPITestResponse response;
    if (!client.request(1, uri, body, response)) return -1;
    return response.status;
}

// Points the agent at server as user over the socket (PUT "/config/services/",
// as the sign-in page does); the status of the PUT. An empty password leaves
// the device waiting for the portal's activation.
inline int signIn(AAPITestClient& client, const std::string& user, const std::string& password,
                  const std::string& server = AgentPortal::kName) {
    DataSet settings(DataSet::OBJ, "ServicesSettings");
    settings.setAttribute("serverName", DataSet(server.c_str()));
    settings.setAttribute("user", DataSet(user.c_str()));
    if (!password.empty()) settings.setAttribute("password", DataSet(password.c_str()));
    return apiPut(client, "/config/services/", DataSet::toXML(settings));
}

// Switches sync on below root with one portal folder kept at localFolder, as
// the settings pages do; the path of the first setting the agent refused, or
// empty when it took all three.
inline std::string syncOneFolder(AAPITestClient& client, const std::string& root, long long folderId,
                                 const std::string& name, const std::string& localFolder) {
    const auto att = [](const char* id, const std::string& value) {
        return std::string("<att id=\"") + id + "\"><val>" + value + "</val></att>";
    };
    const std::string entry = "<obj>" + att("id", std::to_string(folderId)) + att("name", name) +
                              att("isEnabled", "true") + att("localFolder", localFolder) + "</obj>";
    const std::pair<const char*, std::string> settings[] = {
        {"/config/cloudsync/path", "<val>" + root + "</val>"},
        {"/config/cloudsync/mode", "<val>enabled</val>"},
        {"/config/cloudsync/multiFoldersListTopic",
         "<obj class=\"MultiFoldersListTopic\"><att id=\"foldersList\"><list>" + entry + "</list></att></obj>"}};
    for (const auto& [path, body] : settings)
        if (apiPut(client, path, body) != 200) return path;
    return "";
}

struct HttpAnswer {
    int status = 0;
    std::string headers;
    std::string body;
};

// What `curl -i` printed: headers and body split at the blank line.
inline HttpAnswer curlAnswer(const std::string& text) {
    HttpAnswer answer;
    const size_t split = text.find("\r\n\r\n");
    answer.headers = text.substr(0, split);
    if (split != std::string::npos) answer.body = text.substr(split + 4);
    if (text.rfind("HTTP/1.", 0) == 0) answer.status = std::atoi(text.c_str() + 9);
    return answer;
}

// One request with curl.
inline HttpAnswer httpGet(int port, const std::string& path) {
    return curlAnswer(shell("curl -s -i --max-time 10 http://127.0.0.1:" + std::to_string(port) + path));
}

}  // namespace agenttest
