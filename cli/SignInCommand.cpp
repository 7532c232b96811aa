/*
 * Collects the sign-in credentials, sends them as one login request and follows the task the agent
 * starts for it. validateArgs does all the asking, so it already talks to the agent when no
 * credential was given: a portal with web sign-on leads to an activation code, any other to user
 * name and password. Typed answers are written back into the argument table, so getFormatXML reads
 * them like options from the command line. resultHandler then waits for the task and either lists
 * replacement candidates or marks the setup wizard finished.
 */
#include "cli/SignInCommand.h"

#include "cli/FormatXml.h"
#include "cli/Utilities.h"
#include "db/DataSet.h"

#include <iostream>
#include <limits>
#include <unistd.h>

namespace {

// An option left out becomes a null QString, as its sval holds nothing the user gave.
QString text(const arg_str* entry) { return entry->count ? QString::fromUtf8(entry->sval[0]) : QString(); }

// Takes the first word and drops the rest of the line, so that what follows a space does not
// answer the next prompt: "ann smith" gives "ann". At the end of input the word stays empty, which
// refuseEmpty then turns down.
std::string readWord() {
    std::string word;
    std::cin >> word;
    std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    SignInCommand::endPipedPrompt();
    return word;
}

// The type is checked first, so a null data set or one that is not an object reads as empty text,
// and callers need no check of their own.
std::string item(const DataSet& record, const char* name) {
    std::string value;
    if (record != DataSet::NullDataSet && record.isType(DataSet::OBJ)) record.getOptionalStringVal(name, value);
    return value;
}

}  // namespace

void SignInCommand::endPipedPrompt() {
    if (!isatty(STDIN_FILENO)) fputs("\n", stderr);
}

int SignInCommand::refuseEmpty(const std::string& typed, const char* what, bool prompted) {
    if (!typed.empty()) return 0;
    // A terminal's echo ends the line with the key that ends the answer;
    // the end of input on a terminal echoes nothing.
    const bool ended = std::cin.eof();
    if (prompted && ended && isatty(STDIN_FILENO)) fputs("\n", stderr);
    fprintf(stderr, "No %s given%s\n", what, ended ? " (standard input ended)" : "");
    return 4;
}

SignInCommand::SignInCommand()
    : mUser(own(arg_str0("u", "user", nullptr, "Username"))),
      mPassword(own(arg_str0("p", "password", nullptr, "Password"))),
      mCode(own(arg_str0("c", "code", "<Activation code>", "Activation code - instead of username & password"))),
      mAllowUntrusted(own(arg_lit0(nullptr, "allow-untrusted", "Login to server even if certificate is untrusted"))),
      mReplace(own(arg_str0("r", "replace", "<ReplacementDeviceID>",
                            "Replacement Device ID - Replace an existing device."))),
      mReplaceList(own(arg_lit0(nullptr, "replacelist",
                                "Sign in to server or if replacement device candidates exist, list them"))),
      mServer(own(arg_str1(nullptr, nullptr, "<Server Address>", "Portal or Gateway address"))) {
    mCmdName = word("signin", false, 1, 1, "Sign in to server");
    setArgtable({mCmdName, mUser, mPassword, mCode, mAllowUntrusted, mReplace, mReplaceList, mServer});
}

// The table keeps a bare pointer into typed, so typed must be a member that lives as long as the
// command and is not changed afterwards. The count of 1 makes later checks treat the answer as an
// option that was given.
void SignInCommand::take(arg_str* entry, std::string& typed, std::string value) {
    typed = std::move(value);
    entry->sval[0] = typed.c_str();
    entry->count = 1;
}

int SignInCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    if (rc != 0) return rc;
    if ((mUser->count || mPassword->count) && mCode->count) {
        fputs("Choose one method, (user & password) or (activation code) run --help for more info.\n", stderr);
        return 3;
    }
    // With a user name or password alone the portal is not asked about web sign-on; only the
    // missing half is prompted for below.
    if (!mUser->count && !mPassword->count && !mCode->count) {
        const int asked = askWebSso();
        if (asked != 0) return asked;
    }
    // Tested again rather than joined to the block above with an else: askWebSso may have filled
    // mCode meanwhile, and then no user name or password is wanted.
    if (!mCode->count) {
        if (!mUser->count) {
            fputs("Enter Username: ", stderr);
            take(mUser, mTypedUser, readWord());
            if (const int refused = refuseEmpty(mTypedUser, "user name")) return refused;
        }
        if (!mPassword->count) {
            take(mPassword, mTypedPassword, getpass("Enter Password: ", true));
            if (const int refused = refuseEmpty(mTypedPassword, "password")) return refused;
        }
    }
    if (mReplaceList->count && mReplace->count) {
        fputs("Can not choose both, -r (replace device) and --replaceList (List device replace candidates) "
              "options.\n",
              stderr);
        return 3;
    }
    return 0;
}

int SignInCommand::askWebSso() {
    const std::string request = DataSet::toXML(FormatXml::formatIsWebSso(text(mServer), mAllowUntrusted->count > 0));
    std::string answer;
    if (mConn.SendToBackService(request, "/status/services", eAAPIExec, &answer) != 0)
        return reportFailure(mConn, answer);
    const DataSet reply = DataSet::fromXML(answer);
    // The exchange with the agent worked here, but the agent could not reach the server; its own
    // message is preferred to the general one.
    if (item(reply, "rc") == "connectFailure") {
        const std::string msg = item(reply, "msg");
        fprintf(stderr, "%s\n", msg.empty() ? "Connection to server Failed" : msg.c_str());
        return 4;
    }
    // In an object the flag is looked for under "result"; any other reply is passed on as it is
    // and reads as empty text in item. Without a "true" the method returns 0 with mCode unset, and
    // validateArgs goes on to the user name.
    const DataSet result =
        reply != DataSet::NullDataSet && reply.isType(DataSet::OBJ) ? reply.getAttributeNoThrow("result") : reply;
    mHasWebSso = item(result, "hasWebSSO") == "true";
    if (mHasWebSso) {
        fprintf(stderr, "Please activate the device in the following URL: https://%s/Portalia/activate?mode=cli\n",
                mServer->sval[0]);
        fputs("Enter Activation Code: ", stderr);
        take(mCode, mTypedCode, readWord());
        return refuseEmpty(mTypedCode, "activation code");
    }
    return 0;
}

std::string SignInCommand::getFormatXML() {
    return DataSet::toXML(FormatXml::formatLoginRequest(text(mServer), text(mUser), text(mPassword), QString(),
                                                        text(mCode), mReplaceList->count > 0, text(mReplace),
                                                        mAllowUntrusted->count > 0));
}

int SignInCommand::resultHandler(BackupConn& conn) {
    if (mAnswer.empty()) {
        fputs("Connection to server Failed\n", stderr);
        return 4;
    }
    // The login answer carries the path of a task and not the outcome, which is known only from
    // the record followTask fills in once the task has ended.
    const std::string taskPath = DataSet::fromXML(mAnswer).value();
    DataSet record;
    if (const int failed = followTask(taskPath, record)) return failed;
    const std::string status = item(record, "status");
    const DataSet result = record.getAttributeNoThrow("result");
    std::string rc = item(result, "rc");
    // The result code may stand under either name; "rc" wins when both are there.
    if (rc.empty()) rc = item(result, "result");
    if (status != "completed") {
        fprintf(stderr, "\n%s (%s)\n", Utilities::translateRC(rc).c_str(), status.c_str());
        return 4;
    }
    // A completed task may have ended with a list of candidates instead of a sign-in. This returns
    // before the setup wizard is marked finished, as the user still has to choose a device and run
    // signin again.
    if (mReplaceList->count && rc == "GetReplacementCandidatesOK") {
        printf("This device was not found on %s. The following replacement candidates were found:\n\n",
               mServer->sval[0]);
        const DataSet candidates = result.getPathNoThrow("replacementCandidates");
        if (candidates != DataSet::NullDataSet && candidates.isType(DataSet::LIST))
            for (auto it = candidates.begin(); !it.atEnd(); ++it)
                printf("%s\t[hostname: %s]\n", item(*it, "deviceUID").c_str(), item(*it, "hostname").c_str());
        puts("\nUse the zovractl signin -r flag to select a replacement candidate");
        return 0;
    }
    // Reached only after a completed task that did not end in a candidate list. A failure to store
    // the wizard status is reported as the command's own result.
    std::string answer;
    if (conn.SendToBackService("<val>finished</val>", "/config/agent/setupWizardStatus", eAAPISet, &answer) != 0)
        return reportFailure(conn, answer);
    return 0;
}
