/*
 * Sends one show, set, exec, add or del request to a path and turns the answer into output and an
 * exit code. validateArgs must run first: it stores the action that isAction compares and reads
 * the secret that getFormatXML puts into the body. exec picks the request kind and notes whether a
 * restore or a snapshot listing is asked for. resultHandler then reads mAnswer, and for exec
 * passes it to execResult, which may go on to follow a restore or a background task until it ends.
 */
#include "cli/RestCommand.h"

#include "cli/RunFollower.h"
#include "cli/SignInCommand.h"
#include "cli/Utilities.h"
#include "common/StringUtils.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <regex.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

RestCommand::RestCommand()
    : mAction(word("show|set|exec|add|del", true, 1, 1, "Action to send to the service")),
      mPath(own(arg_file1(nullptr, nullptr, "PATH", "Path for the action"))),
      mArguments(own(arg_strn(nullptr, nullptr, "Arguments", 0, 100, "Message for the action"))),
      mFile(own(arg_file0(nullptr, "file", "FILE", "Arguments from text file"))),
      mNoPrettyXml(own(arg_lit0(nullptr, "no-pretty-xml", "'show' command output will not be auto formatted"))),
      mSecret(own(arg_str0(nullptr, "secret", "NAME",
                           "'exec' asks for the value of parameter NAME without showing it (or reads a line of "
                           "standard input)"))) {
    mCmdName = word("command", false, 1, 1, "REST command - send a command to service");
    setArgtable({mCmdName, mAction, mPath, mArguments, mFile, mNoPrettyXml, mSecret});
}

// Matches nothing until validateArgs has stored the typed action.
bool RestCommand::isAction(const char* action) const {
    return mActionTyped.compare(action, Qt::CaseInsensitive) == 0;
}

int RestCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    if (rc != 0) return rc;
    mActionTyped = QString::fromUtf8(mAction->sval[0]);
    const std::string action = mActionTyped.toStdString();
    const bool arguments = mArguments->count > 0;
    const bool file = mFile->count > 0;
    // An empty path fails here too, as its first character is the terminating NUL. Path and file
    // errors return 3, wrong combinations of arguments return 1.
    if (mPath->filename[0][0] != '/') {
        fputs("The path must start with a '/' (e.g. /config/device/hostname)\n", stderr);
        return 3;
    }
    if (arguments && file) {
        fprintf(stderr, "Can't use %s and --%s option at the same time\n", mArguments->hdr.datatype, "file");
        return 1;
    }
    if ((isAction("show") || isAction("del")) && (arguments || file)) {
        fprintf(stderr, "%s command should not have %s nor --%s option\n", action.c_str(), mArguments->hdr.datatype,
                "file");
        return 1;
    }
    if ((isAction("exec") || isAction("add")) && !arguments && !file) {
        fprintf(stderr, "%s command must also have %s or --%s option\n", action.c_str(), mArguments->hdr.datatype,
                "file");
        return 1;
    }
    // Arguments together with a file were refused above, so with --file the count is 0 and must
    // not be held against it.
    if (isAction("set") && mArguments->count != 1 && !file) {
        fprintf(stderr, "%s command must have one value or --%s option\n", action.c_str(), "file");
        return 1;
    }
    // Only tests that the file opens; getFormatXML reads the content.
    if (file && !std::ifstream(mFile->filename[0])) {
        fprintf(stderr, "Wrong path to file in --%s option\n", "file");
        return 3;
    }
    if (mSecret->count > 0) {
        // A file is sent as the whole body, which leaves no param object to put the secret into.
        if (!isAction("exec") || file) {
            fprintf(stderr, "The --%s option goes with exec and %s only\n", "secret", mArguments->hdr.datatype);
            return 1;
        }
        const std::string name = mSecret->sval[0];
        // A pipe or a file is read as it comes, with no prompt that nobody reads.
        const bool terminal = isatty(STDIN_FILENO);
        // getline drops the line end, and at the end of input the text stays empty, which
        // refuseEmpty is then given to judge.
        if (terminal)
            mTypedSecret = SignInCommand::getpass(("Enter " + name + ": ").c_str(), true);
        else
            std::getline(std::cin, mTypedSecret);
        return SignInCommand::refuseEmpty(mTypedSecret, name.c_str(), terminal);
    }
    return 0;
}

// Looks at the body that would be sent, so a command is recognised whether it came from arguments
// or from a file. The path test is for a prefix. A body that does not parse counts as no match,
// and exec carries on with the request.
bool RestCommand::execsOnBackup(const char* name) {
    if (!isAction("exec") || getPath().rfind("/status/sync", 0) != 0) return false;
    try {
        const DataSet command = DataSet::fromXML(getFormatXML());
        return command != DataSet::NullDataSet && command.isType(DataSet::OBJ) &&
               command.getAttributeNoThrow("name").value("") == std::string(name);
    } catch (const std::exception&) {
        return false;
    }
}

int RestCommand::exec() {
    if (isAction("show")) return CLICommand::exec(eAAPIGet);
    if (isAction("set")) return CLICommand::exec(eAAPISet);
    if (isAction("del")) return CLICommand::exec(eAAPIDelete);
    // Both flags are settled before sending because execResult depends on them to read the answer.
    mRestore = execsOnBackup("restorestart");
    mListsSnapshots = execsOnBackup("listSnapshots");
    if (mRestore) {
        // The restore's record is told from the ones before by its end.
        std::string answer;
        // Must come before the request, since mBefore is what the new record is compared with. If
        // the read fails, the command ends here and no restore is started.
        if (!BackupRunWatch(mConn).readBeforeRequest(mBefore, answer)) return reportFailure(mConn, answer);
    }
    return CLICommand::exec(eAAPIExec);
}

std::string RestCommand::setBody() const {
    const std::string text = mArguments->sval[0];
    // "NULL" and text that begins like data-set markup go out untouched; anything else is wrapped
    // as a value. So "<obj..." is sent as typed, while "a<b" becomes a value with its '<' escaped.
    // The first argument exists, as getFormatXML returns earlier when there is none.
    if (text == "NULL") return text;
    if (text.rfind("<obj", 0) == 0 || text.rfind("<val", 0) == 0 || text.rfind("<list", 0) == 0) return text;
    // Plain text may hold markup characters; the agent reads XML.
    return DataSet::toXML(DataSet(text.c_str()));
}

std::string RestCommand::getFormatXML() {
    // The file's bytes are the body as they stand, with no wrapping or check.
    if (mFile->count > 0) {
        std::ifstream in(mFile->filename[0]);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    // The case of show and del, which validateArgs allows no arguments.
    if (mArguments->count == 0) return "";
    if (isAction("set")) return setBody();
    DataSet command(DataSet::OBJ);
    const bool exec = isAction("exec");
    command.set("type", DataSet(exec ? "user-defined" : "db"));
    command.set("name", DataSet(exec ? mArguments->sval[0] : "add"));
    // For exec the first argument is the command name and the rest are its param; for add the name
    // is fixed and all arguments are param. "exec PATH foo a 1 b 2" gives name "foo" and four
    // values, hence the pairs a=1 and b=2.
    const char** values = exec ? mArguments->sval + 1 : mArguments->sval;
    const int count = exec ? mArguments->count - 1 : mArguments->count;
    if (mSecret->count > 0) {
        // The secret needs a named member, so param is an object here however few values there
        // are. The secret is set after the typed pairs.
        command.set("param", DataSet(DataSet::OBJ));
        args_to_dataset(command.get("param"), values, count);
        command.get("param").set(mSecret->sval[0], DataSet(mTypedSecret.c_str()));
    } else if (count == 1) {
        // A lone value is the param itself, not a member of an object.
        command.set("param", DataSet(values[0]));
    } else if (count > 1) {
        command.set("param", DataSet(DataSet::OBJ));
        args_to_dataset(command.get("param"), values, count);
    }
    return DataSet::toXML(command);
}

namespace {

// Indented by 2; the raw text when it is not well-formed.
QString prettyXml(const QString& raw) {
    QString formatted;
    QXmlStreamReader reader(raw);
    QXmlStreamWriter writer(&formatted);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    while (!reader.atEnd()) {
        reader.readNext();
        // The token of an error is no token: the writer would warn of it.
        if (reader.hasError()) break;
        // The source's own line breaks and indents are dropped; the writer adds new ones.
        if (reader.isWhitespace()) continue;
        writer.writeCurrentToken(reader);
    }
    // The loop also ends on an error, when the output holds only the part before it, so the raw
    // text is returned instead.
    return reader.hasError() ? raw : formatted;
}

// An exec answer that starts with this is taken as the path of a task to follow.
const char* const kTaskPrefix = "/proc/bgtasks/";

// The text as it is, ending with a line break.
void printLine(const QString& text) {
    Utilities::printAsUTF8(text.endsWith('\n') ? text : text + '\n');
}

// Gives "" for a null data set, a non-object or a missing member, so callers can compare without
// checking first.
std::string member(const DataSet& object, const char* name) {
    std::string value;
    if (object != DataSet::NullDataSet && object.isType(DataSet::OBJ)) object.getOptionalStringVal(name, value);
    return value;
}

bool isClass(const DataSet& data, const char* name) {
    // getClass may give null, and a std::string must not be built from that.
    const char* cls = data != DataSet::NullDataSet && data.isType(DataSet::OBJ) ? data.getClass() : nullptr;
    return cls != nullptr && std::string(cls) == name;
}

// Why the agent's passphrase policy refused a passphrase, by its
// ValidPassphraseRC.
std::string passphraseRefusal(const std::string& rc) {
    if (rc == "InvalidLength") return "it is too short";
    if (rc == "InvalidContent") return "it needs a letter, a digit and a special character";
    if (rc == "ContainUser") return "it contains the user name";
    // Any code not listed above ends here, an empty one included.
    return "the agent could not read the user name to check it against";
}

// The result code a task's result carries (a member named "...RC"); "" for none.
std::string resultCode(const DataSet& result) {
    if (result == DataSet::NullDataSet || !result.isType(DataSet::OBJ)) return "";
    for (DataSet::Iterator it = result.begin(); !it.atEnd(); ++it) {
        const std::string name = it.getId() ? it.getId() : "";
        // The first match wins. The name must be longer than the suffix and the case must agree,
        // so "validPassphraseRC" counts but "RC" and "rc" do not.
        if (name.size() > 2 && name.compare(name.size() - 2, 2, "RC") == 0) return (*it).value("");
    }
    return "";
}

}  // namespace

int RestCommand::restoreResult(const DataSet& answer) {
    // A result of this class without an rc reads as "" and so counts as failed. An answer of
    // another class goes on to the follower.
    if (isClass(answer, "StartRestoreResult") && member(answer, "rc") != "0") {
        fprintf(stderr, "Restore failed: The folder `%s` does not exist on this device\n",
                member(answer, "volume").c_str());
        return 4;
    }
    return RunFollower(mConn, RunFollower::Kind::Restore, mBefore).follow();
}

// The order of the tests matters: a restore is followed whatever its parsed answer holds, then the
// known answer shapes are tried, and what is left is printed. Text that is not a data set is
// printed as it came.
int RestCommand::execResult(const QString& answer) {
    DataSet data;
    try {
        data = DataSet::fromXML(answer.toStdString());
    } catch (const std::exception&) {
        printLine(answer);
        return 0;
    }
    if (mRestore) return restoreResult(data);
    if (mListsSnapshots && data.isType(DataSet::LIST)) return snapshotsResult(data);
    if (isClass(data, "ValidPassphraseResult") && member(data, "isValid") == "false") {
        fprintf(stderr, "The passphrase was refused: %s\n", passphraseRefusal(member(data, "validPassphraseRC")).c_str());
        return 4;
    }
    if (data != DataSet::NullDataSet && data.isType(DataSet::VAL)) {
        const std::string value = data.value("");
        // Example: "/proc/bgtasks/12" is followed to its end instead of being printed.
        if (value.rfind(kTaskPrefix, 0) == 0) return taskResult(value);
    }
    printLine(answer);
    return 0;
}

int RestCommand::snapshotsResult(const DataSet& list) {
    // Oldest first: an id is the backup's time in milliseconds.
    std::vector<std::pair<long long, std::string>> rows;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        std::string when = member(*it, "timestamp");
        std::replace(when.begin(), when.end(), 'T', ' ');
        const std::string id = member(*it, "id");
        // The number comes first in the pair so that sorting is numeric: as text, "1000" would
        // come before "999". An id that is missing or not a number counts as 0 and sorts to the
        // front.
        rows.emplace_back(std::atoll(id.c_str()), when + "  " + id);
    }
    std::sort(rows.begin(), rows.end());
    // The notice goes to standard error, so standard output stays empty, and the exit code is
    // still 0.
    if (rows.empty()) fputs("No backup at the portal yet\n", stderr);
    for (const auto& row : rows) printf("%s\n", row.second.c_str());
    return 0;
}

int RestCommand::taskResult(const std::string& taskPath) {
    DataSet record;
    // A non-zero code from followTask ends the command with that code; the record is read only
    // after a 0.
    if (const int failed = followTask(taskPath, record)) return failed;
    const std::string name = member(record, "name");
    const std::string status = member(record, "status");
    const std::string rc = resultCode(record.getAttributeNoThrow("result"));
    // A completed task may still carry a failure code in its result, so both are tested. Status
    // "completed" with no code counts as OK; "completed" with "InvalidLength" prints that code's
    // translation to standard error and returns 4.
    if (status == "completed" && (rc.empty() || rc == "OK")) {
        printf("%s: %s\n", name.c_str(), Utilities::translateRC(rc.empty() ? "OK" : rc).c_str());
        return 0;
    }
    // A completed task is explained by its result code, any other by the description in its
    // record.
    const std::string why = status == "completed" ? Utilities::translateRC(rc) : member(record, "description");
    fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
    return 4;
}

int RestCommand::resultHandler(BackupConn&) {
    const QString answer = QString::fromUtf8(mAnswer.data(), static_cast<int>(mAnswer.size()));
    const std::string path = getPath();
    if (isAction("set")) {
        printf("Setting %s (Success)\n", path.c_str());
    } else if (isAction("add")) {
        printf("Adding %s (Success)\n", path.c_str());
    } else if (isAction("del")) {
        printf("Deleting %s (Success)\n", path.c_str());
    } else if (isAction("exec")) {
        return execResult(answer);
    } else if (answer.startsWith("<val>") && answer.endsWith("</val>")) {
        // Cuts the 5 characters of "<val>" and swaps the 6 of "</val>" for a line end:
        // "<val>nas1</val>" prints as "nas1".
        QString text = answer.mid(5);
        text.replace(text.indexOf("</val>"), 6, "\n");
        Utilities::printAsUTF8(text);
    } else if (mNoPrettyXml->count > 0) {
        printLine(answer);
    } else {
        printLine(prettyXml(answer));
    }
    return 0;
}

// Takes the texts as name and value pairs. The object is passed by value, yet callers rely on the
// members appearing in their own command, so the copy must refer to the same data.
void args_to_dataset(DataSet object, const char** texts, int count) {
    // Needs both halves of a pair, so texts[i + 1] is never read beyond count.
    for (int i = 0; i + 1 < count; i += 2) {
        const std::string value = texts[i + 1];
        // A comma makes the value a list: "a,b" becomes the entries "a" and "b". This is tested
        // before "NULL", so "NULL,x" is a list whose first entry is the plain text.
        if (value.find(',') != std::string::npos) {
            std::vector<std::string> pieces;
            StringUtils::tokenize(value, pieces, ",");
            DataSet list(DataSet::LIST);
            for (const std::string& piece : pieces) list.add(DataSet(piece.c_str()));
            object.set(texts[i], list);
        } else if (value == "NULL") {
            object.set(texts[i], DataSet::NullDataSet);
        } else {
            object.set(texts[i], DataSet(value.c_str()));
        }
    }
}
