#pragma once
// pam_wrapper gives a process PAM services from a folder of the test's own,
// with pam_matrix checking passwords against a plain file; nss_wrapper
// gives it the users and groups. Both work by LD_PRELOAD, so a test that
// runs PAM in its own process runs itself again as a child under them
// (runSelfUnder), and the child does the work.
#include "tests/support/ChildProcess.h"
#include "tests/support/NssWrapper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace pamwrapper {

inline constexpr char kLibrary[] = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
inline constexpr char kMatrix[] = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
inline constexpr char kDeny[] = "/lib/x86_64-linux-gnu/security/pam_deny.so";

inline bool usable() { return nsswrapper::usable() && access(kLibrary, R_OK) == 0 && access(kMatrix, R_OK) == 0; }

// True inside the child that runSelfUnder started.
inline bool active() { return std::getenv("PAM_WRAPPER") != nullptr; }

// The folder's PAM setup: "services/<service>" checking passwords against
// "passdb" ("user:password:service" lines); accountModule decides the
// account stage (pam_matrix, or pam_deny to refuse every account).
inline void writeService(const std::string& dir, const std::string& service, const std::string& passdb,
                         const char* accountModule = kMatrix) {
    mkdir((dir + "/services").c_str(), 0755);
    std::ofstream(dir + "/passdb") << passdb;
    const std::string args = std::string(" passdb=") + dir + "/passdb\n";
    std::ofstream(dir + "/services/" + service)
        << "auth required " << kMatrix << args << "account required " << accountModule
        << (accountModule == kMatrix ? args : "\n");
}

// The environment that puts a process under both wrappers with dir's files
// ("services/", "passwd", "group").
inline std::map<std::string, std::string> environment(const std::string& dir) {
    return {
        {"LD_PRELOAD", std::string(kLibrary) + ":" + nsswrapper::kLibrary},
        {"PAM_WRAPPER", "1"},
        {"PAM_WRAPPER_SERVICE_DIR", dir + "/services"},
        {"NSS_WRAPPER_PASSWD", dir + "/passwd"},
        {"NSS_WRAPPER_GROUP", dir + "/group"},
    };
}

// Runs the current test again in a child under the wrappers and reports
// its failures here.
inline void runSelfUnder(const std::string& dir) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ChildProcess::Launch launch;
    launch.argv = {"/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    launch.setEnv = environment(dir);
    launch.outputFile = dir + "/child.txt";
    ChildProcess child(launch);
    const int code = child.waitExit(240000);
    std::ifstream in(dir + "/child.txt");
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(code, 0) << output;
}

}  // namespace pamwrapper
