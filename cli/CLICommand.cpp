/*
 * Parses a command line, sends the request it asks for and turns the outcome into a result code. A
 * derived constructor sets mCmdName through word and passes its entries to setArgtable;
 * validateArgs then fills those entries, and exec builds the body and path from them, so a
 * successful parse must come first. exec keeps the reply in mAnswer and goes on to resultHandler
 * when the agent accepted, else to execFailed.
 */
#include "cli/CLICommand.h"

#include "cli/EventHandler.h"
#include "cli/FollowPacing.h"
#include "cli/ProgressLine.h"

#include <regex.h>

namespace {

std::string channelName() {
    QString name;
    aapic::EventHandler::GetInstance().isMultiUserMode(name);
    return name.toStdString();
}

// The text of an ErrorReport answer; false for any other answer, which
// the caller reports without a text.
bool readErrorReport(const std::string& answer, std::string& text) {
    // An exception while parsing or reading the answer must not hide the failure being reported,
    // so it counts as no text.
    try {
        DataSet report = DataSet::fromXML(answer);
        const char* cls = report != DataSet::NullDataSet ? report.getClass() : nullptr;
        if (cls == nullptr || std::string(cls) != "ErrorReport") return false;
        text = report.get("msg").value();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

CLICommand::CLICommand() : mConn(nullptr, channelName()) {
    mEnd = own(arg_end(20));
    mBackground = own(arg_lit0(nullptr, "background", "Run the command in background"));
}

CLICommand::~CLICommand() {
    // Frees through mOwned and not through mArgtable, which repeats the same pointers; entries
    // left out of the table are freed this way too.
    arg_freetable(mOwned.data(), mOwned.size());
    mConn.closeConnection();
}

const char* CLICommand::whole(const char* pattern) {
    // The group makes both anchors hold for each alternative: backup-stop|cancel becomes
    // ^(backup-stop|cancel)$, while without it backup-stopx would match. A list keeps its strings
    // in place as it grows, so earlier pointers stay valid.
    return mPatterns.emplace_back(std::string("^(") + pattern + ")$").c_str();
}

arg_rex* CLICommand::word(const char* pattern, bool anyCase, int minCount, int maxCount, const char* glossary) {
    if (std::string(pattern) != kNoWord) mWords.push_back({whole(pattern), anyCase});
    return own(arg_rexn(nullptr, nullptr, whole(pattern), pattern, minCount, maxCount, REG_EXTENDED | (anyCase ? REG_ICASE : 0),
                        glossary));
}

void CLICommand::setArgtable(std::vector<void*> entries) {
    mArgtable = std::move(entries);
    // argtable2 finds the end of a table by its arg_end entry, so this one must come last.
    mArgtable.push_back(mEnd);
}

bool CLICommand::isWord(const char* argument) const {
    for (const auto& [pattern, anyCase] : mWords) {
        regex_t compiled;
        if (regcomp(&compiled, pattern, REG_EXTENDED | REG_NOSUB | (anyCase ? REG_ICASE : 0)) != 0) continue;
        const bool matched = regexec(&compiled, argument, 0, nullptr, 0) == 0;
        regfree(&compiled);
        if (matched) return true;
    }
    return false;
}

int CLICommand::resultHandler(BackupConn&) { return 0; }

int CLICommand::validateArgs(int argc, char** argv) {
    if (arg_nullcheck(mOwned.data()) != 0 || mCmdName == nullptr) {
        puts("Insufficient memory");
        return 2;
    }
    if (arg_parse(argc, argv, getArgtable()) == 0) return 0;
    releaseSkippedRegexes();
    return 1;
}

void CLICommand::releaseSkippedRegexes() {
    // When the errors came from the checks themselves, this frees each
    // expression a second time: glibc's regfree empties the expression it
    // frees, so that call frees nothing.
    for (void* entry : mArgtable)
        if (mRegexEntries.count(entry) != 0) static_cast<arg_rex*>(entry)->hdr.checkfn(entry);
}

int CLICommand::exec() { return exec(eAAPIExec); }

int CLICommand::exec(eAAPIMethod method) {
    const std::string body = getFormatXML();
    const std::string path = getPath();
    // Emptied first so that execFailed does not read the answer of an earlier request.
    mAnswer.clear();
    if (mConn.SendToBackService(body, path, method, &mAnswer) == 0) return resultHandler(mConn);
    return execFailed(mConn, mAnswer);
}

int CLICommand::execFailed(BackupConn& conn, const std::string& answer) { return reportFailure(conn, answer); }

int CLICommand::reportFailure(const BackupConn& conn, const std::string& answer) {
    // Judged first: after a broken exchange the answer is not looked at.
    if (conn.exchangeBroke()) {
        fprintf(stderr, "%s\n", conn.describeBrokenExchange().c_str());
        return 5;
    }
    std::string reported;
    const bool explained = readErrorReport(answer, reported);
    // The agent's refusal of this user is its own sentence.
    if (conn.refusedUser() && explained) {
        fprintf(stderr, "%s\n", reported.c_str());
        return 4;
    }
    std::string message = "Failed";
    if (explained) message += ": " + reported;
    fprintf(stderr, "%s\n", message.c_str());
    return 4;
}

// Returns 0 once a read shows a status other than running, which does not say that the task
// succeeded; the caller judges that from record. A null or non-object record gives an empty status
// and so ends the loop too.
int CLICommand::followTask(const std::string& taskPath, DataSet& record) {
    ProgressLine line(stderr);
    const auto field = [&record](const char* name) {
        std::string value;
        if (record != DataSet::NullDataSet && record.isType(DataSet::OBJ)) record.getOptionalStringVal(name, value);
        return value;
    };
    // The agent tells nobody when a task ends: it is seen by asking again.
    for (FollowPacing pacing;; pacing.pause()) {
        std::string answer;
        if (mConn.SendToBackService("", taskPath, eAAPIGet, &answer) != 0) {
            // Ends the progress line before the error, as both go to standard error.
            line.end();
            return reportFailure(mConn, answer);
        }
        record = DataSet::fromXML(answer);
        line.show(field("description"));
        if (field("status") != "running") break;
    }
    line.end();
    return 0;
}

// Both parts are virtual, so a command that replaces one, as BackupStopCommand does, has its own
// text used here.
void CLICommand::printHelpStr(FILE* out) {
    printShortHelpStr(out);
    fputs("\nDescription:\n", out);
    printLongHelpStr(out);
}

void CLICommand::printShortHelpStr(FILE* out) { arg_print_syntax(out, getArgtable(), "\n"); }

void CLICommand::printLongHelpStr(FILE* out) { arg_print_glossary(out, getArgtable(), "  %-40s %s\n"); }

void CLICommand::printErrorsStr(FILE* out) { arg_print_errors(out, mEnd, "zovractl"); }
