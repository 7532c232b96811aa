/*
 * Implements the command-line verbs that read and change the database, run its methods and steer
 * debug output. The two init functions register the handlers, which check their arguments, fetch
 * the client's session through sessionOf and print the outcome. The verbs set, add and del share
 * runChange, which commits at once or leaves the change to an open transaction; exec and dbexec
 * share runNamedCommand, whose answer arrives through a CLICmdResponseHandler. The session carries
 * the state between commands: the open transaction and the pending command. Database exceptions
 * are caught in the handlers and printed.
 */
#include "libmodules/DBCLICommands.h"

#include "common/Dlog.h"
#include "common/DurableFile.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DBExceptions.h"
#include "db/DataSetCSV.h"
#include "db/NASSession.h"
#include "db/PrettyPrint.h"
#include "libagent/CLIHandler.h"
#include "libmodules/CLICmdResponseHandler.h"
#include "libmodules/DBCLICtx.h"
#include "libmodules/LoggerSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns null when the client has no context or no session. Callers test for null even after the
// assertion, so they do not depend on it stopping the program.
NASSession* sessionOf(cli_def* cli) {
    DBCLICtx* context = DBCLICtx::fromCLI(cli);
    NASSession* session = context ? context->getSession() : nullptr;
    ZV_ASSERT(session != NULL);
    return session;
}

// Prints the complaint itself, so a caller only has to return. Reading path[0] is valid for an
// empty string too, which is refused.
bool checkPath(cli_def* cli, const char* path) {
    if (path[0] == '/') return true;
    cli_print(cli, "The path must start with a '/' (e.g. /config/device/hostname)");
    return false;
}

void printPretty(cli_def* cli, DataSet value) {
    // A null value prints nothing at all, so showing an unset variable gives no output.
    if (value == DataSet::NullDataSet) return;
    PrettyPrint pretty;
    value.serialize(&pretty);
    if (cli_puts(cli, pretty.text().c_str(), static_cast<int>(pretty.text().size())) < 0)
        DlogFunc(DLOG_ERROR, "cli_puts failed\n");
}

// The one failure report of the commands: the text, and a collection's
// list after it.
void reportFailure(cli_def* cli, const Exception& e, bool inTransaction) {
    // The flag only selects the wording. The rollback is the caller's task and must have been done
    // by the time this text claims it.
    if (inTransaction)
        cli_printf(cli, "%s - transaction rolled back, changes lost\r\n", e.what());
    else
        cli_printf(cli, "%s\r\n", e.what());
    if (auto* collection = dynamic_cast<const DBExceptions*>(&e)) printPretty(cli, collection->toDataSet());
}

// Field-value pairs into obj; "a,b" becomes a list, "NULL" a null field.
void argsToDataset(DataSet obj, char** argv, int argc) {
    // Names sit at even positions and values at odd ones. A last name without a value would be
    // skipped, which is why callers check the count first. With argc 0 the object stays as it was.
    for (int i = 0; i + 1 < argc; i += 2) {
        const char* value = argv[i + 1];
        if (strcmp(value, "NULL") == 0) {
            obj.setAttribute(argv[i], DataSet::NullDataSet);
        } else if (strchr(value, ',')) {
            // A comma anywhere makes the value a list, and empty pieces are kept: "a,,b" gives
            // three elements, the middle one empty.
            DataSet list(DataSet::LIST);
            std::string text(value);
            size_t start = 0;
            for (;;) {
                size_t comma = text.find(',', start);
                // For "a,b" the first round takes substr(0, 1), "a", and moves start to 2. The
                // second finds no comma, and the huge length npos - 2 is cut by substr to the rest
                // of the text, "b".
                list.add(DataSet(text.substr(start, comma - start).c_str()));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            obj.setAttribute(argv[i], list);
        } else {
            obj.setAttribute(argv[i], DataSet(value));
        }
    }
}

// The values index kInTransaction and kDone in runChange, so the order here and in both tables
// must stay the same.
enum ChangeKind { CHANGE_SET, CHANGE_ADD, CHANGE_DEL };

// Runs one change in the session: waits for commit inside an open
// transaction, commits at once otherwise.
template <class Change>
void runChange(cli_def* cli, ChangeKind kind, const std::string& path, Change change) {
    NASSession* session = sessionOf(cli);
    if (!session) return;
    static const char* const kInTransaction[] = {"Setting %s in current transaction\r\n",
                                                 "Adding %s to current transaction\r\n",
                                                 "Deleting %s from current transaction\r\n"};
    static const char* const kDone[] = {"Setting %s (%s%s)\r\n", "Adding %s (%s%s)\r\n",
                                        "Deleting %s (%s%s)\r\n"};
    // Read before the change runs, so that the choice between waiting and committing rests on what
    // the user had opened beforehand.
    bool wasOpen = session->inTransaction();
    try {
        change(session);
        if (wasOpen) {
            cli_printf(cli, kInTransaction[kind], path.c_str());
        } else if (session->commit()) {
            cli_printf(cli, kDone[kind], path.c_str(), "Success", "");
        } else {
            cli_printf(cli, kDone[kind], path.c_str(), "Error - ", session->getError().c_str());
        }
    } catch (const Exception& e) {
        // Inside an open transaction this also drops the user's earlier uncommitted changes, hence
        // the "changes lost" wording chosen by wasOpen.
        session->rollback();
        reportFailure(cli, e, wasOpen);
    }
}

int cmdSet(cli_def* cli, const char*, char** argv, int argc) {
    // Valid forms are a path with one value (argc 2) or a path with whole pairs, which makes argc
    // odd: "/p a 1" has 3 and passes, "/p a 1 b" has 4 and is refused.
    if (argc < 2 || (argc > 2 && (argc - 1) % 2 != 0)) {
        cli_print(cli, "Specify a variable to set: set <path> [<val>] or [<field> <val> <field> <val> ...]");
        return CLI_OK;
    }
    if (!checkPath(cli, argv[0])) return CLI_OK;
    std::string path = argv[0];
    runChange(cli, CHANGE_SET, path, [&](NASSession* session) {
        if (argc == 2) {
            const char* value = argv[1];
            // In this form the words apply to the whole variable: "NULL" clears it and "NOLIST"
            // stores an empty list. Commas are not split here, so "a,b" stays one string.
            if (strcmp(value, "NULL") == 0)
                session->set(path, DataSet::NullDataSet);
            else if (strcmp(value, "NOLIST") == 0)
                session->set(path, DataSet(DataSet::LIST));
            else
                session->set(path, DataSet(value));
            return;
        }
        // Starts from the current object so that fields not named on the line keep their values;
        // only a variable that is null begins as an empty object.
        DataSet obj = session->get(path);
        if (obj == DataSet::NullDataSet) obj = DataSet(DataSet::OBJ);
        argsToDataset(obj, argv + 1, argc - 1);
        session->set(path, obj);
    });
    return CLI_OK;
}

int cmdAdd(cli_def* cli, const char*, char** argv, int argc) {
    // Unlike "set", a path alone is accepted and adds an object without any fields given.
    if (argc < 1 || (argc > 2 && (argc - 1) % 2 != 0)) {
        cli_print(cli, "Specify a variable to add: add <path> [<val>] or [<field> <val> <field> <val> ...]");
        return CLI_OK;
    }
    if (!checkPath(cli, argv[0])) return CLI_OK;
    std::string path = argv[0];
    runChange(cli, CHANGE_ADD, path, [&](NASSession* session) {
        // The single value is taken literally: neither "NULL" nor a comma has a special meaning
        // here.
        if (argc == 2) {
            session->add(path, DataSet(argv[1]));
            return;
        }
        DataSet obj(DataSet::OBJ);
        argsToDataset(obj, argv + 1, argc - 1);
        session->add(path, obj);
    });
    return CLI_OK;
}

int cmdShow(cli_def* cli, const char*, char** argv, int argc) {
    if (argc != 1) {
        cli_print(cli, "Specify a variable to show (e.g. /config/device/hostname)");
        return CLI_OK;
    }
    if (!checkPath(cli, argv[0])) return CLI_OK;
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_OK;
    try {
        printPretty(cli, session->get(argv[0]));
    } catch (const Exception& e) {
        // Reading changes nothing, so there is no rollback and the plain wording is used.
        reportFailure(cli, e, false);
    }
    return CLI_OK;
}

int cmdDel(cli_def* cli, const char*, char** argv, int argc) {
    if (argc < 1) {
        cli_print(cli, "Specify a variable to del");
        return CLI_OK;
    }
    std::string path;
    // Joins the arguments into one path, adding a slash only where one is lacking: "/config users
    // 3" and "config /users 3" both become /config/users/3. The result thus starts with a slash,
    // and checkPath is not needed.
    for (int i = 0; i < argc; ++i) {
        if (argv[i][0] != '/') path += '/';
        path += argv[i];
    }
    runChange(cli, CHANGE_DEL, path, [&](NASSession* session) { session->remove(path); });
    return CLI_OK;
}

// Starts a database method and returns without its result, which the handler prints when it
// arrives. The userDefined flag, passed on as 1 or 0, is the only difference between "exec" and
// "dbexec".
int runNamedCommand(cli_def* cli, char** argv, int argc, bool userDefined) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_OK;
    // One command at a time per session: a new one is refused until the earlier one has been
    // answered or cancelled.
    if (session->ongoingCount() > 0) {
        cli_print(cli, "A previous command is pending");
        return CLI_OK;
    }
    // Path and command come first, then nothing, one plain value, or whole pairs. So "/p run a 1"
    // has argc 4 and passes, while 5 leaves a name without its value.
    if (!(argc == 2 || argc == 3 || (argc >= 4 && argc % 2 == 0))) {
        cli_print(cli, "Specify a variable to add: exec <path> <command> [<field> <val> <field> <val> ...]");
        return CLI_OK;
    }
    if (!checkPath(cli, argv[0])) return CLI_OK;
    // Stays null when no argument follows the command, which differs from passing an empty object.
    DataSet param = DataSet::NullDataSet;
    if (argc == 3) {
        param = DataSet(argv[2]);
    } else if (argc >= 4) {
        param = DataSet(DataSet::OBJ);
        argsToDataset(param, argv + 2, argc - 2);
    }
    DataSet command = NASSession::generateCmdDS(argv[1], param, userDefined ? 1 : 0);
    // Once the start succeeds the handler owns itself and goes away with its answer, so it must
    // not be touched after executeOngoing returns.
    auto* handler = new CLICmdResponseHandler(cli);
    try {
        session->executeOngoing(argv[0], command, handler);
    } catch (const Exception& e) {
        // When the start throws, the handler is still owned here and has to be freed; this relies
        // on no callback having run on it before the exception.
        delete handler;
        reportFailure(cli, e, false);
    }
    return CLI_OK;
}

int cmdExec(cli_def* cli, const char*, char** argv, int argc) { return runNamedCommand(cli, argv, argc, true); }

int cmdDbExec(cli_def* cli, const char*, char** argv, int argc) {
    return runNamedCommand(cli, argv, argc, false);
}

int cmdCancel(cli_def* cli, const char*, char**, int) {
    // Prints nothing itself; a message about the abort comes from the command's response handler.
    if (NASSession* session = sessionOf(cli)) session->cancelOngoingCommands();
    return CLI_OK;
}

int cmdStartTransaction(cli_def* cli, const char*, char**, int) {
    if (NASSession* session = sessionOf(cli)) session->startTransaction();
    return CLI_OK;
}

int cmdCommit(cli_def* cli, const char*, char**, int) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_OK;
    try {
        // A false return and an exception are separate failures: the first prints the session's
        // error text, the second rolls back and then reports through reportFailure.
        if (session->commit())
            cli_printf(cli, "Changes committed successfully\r\n");
        else
            cli_printf(cli, "Error: %s\r\n", session->getError().c_str());
    } catch (const Exception& e) {
        session->rollback();
        reportFailure(cli, e, true);
    }
    return CLI_OK;
}

int cmdRollback(cli_def* cli, const char*, char**, int) {
    // The confirmation is printed whether or not a transaction was open.
    if (NASSession* session = sessionOf(cli)) session->rollback();
    cli_printf(cli, "Changes were rolled-back\r\n");
    return CLI_OK;
}

// Under "dbg" the first argument is the command's own word.
int cmdRefs(cli_def* cli, const char*, char** argv, int argc) {
    if (argc != 2 && argc != 3) {
        cli_print(cli, "Specify a path to show references to and an optional results path prefix");
        return CLI_OK;
    }
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_OK;
    try {
        std::vector<std::string> refs;
        // The optional second argument limits the results by path prefix; without it an empty
        // prefix is passed.
        session->getDB()->getRefList(refs, argv[1], nullptr, argc == 3 ? argv[2] : "");
        for (const std::string& ref : refs) cli_print(cli, "%s", ref.c_str());
    } catch (const Exception& e) {
        cli_printf(cli, "%s\r\n", e.what());
    }
    return CLI_OK;
}

int cmdCsv(cli_def* cli, const char*, char** argv, int argc) {
    if (argc < 2) {
        cli_print(cli, "Usage:\n\tdbg csv path [number field header field header...]");
        cli_print(cli, "Examples:\n\tdbg csv /config/auth/users");
        cli_print(cli, "\tdbg csv /config/auth/users 3 username User password Password uid Number");
        return CLI_OK;
    }
    // Tested here rather than through checkPath because the path is argv[1] and the example in the
    // message is a different one.
    if (argv[1][0] != '/') {
        cli_print(cli, "The path must start with a '/' (e.g. /config/auth/users)");
        return CLI_OK;
    }
    // atoi gives 0 for text that is not a number, so the count <= 0 test refuses it along with
    // zero and negative counts.
    int count = argc > 2 ? atoi(argv[2]) : 0;
    // The 3 stands for the command word, the path and the count. With a count of 3, six more words
    // must follow, which makes argc 9.
    if (argc > 2 && (count <= 0 || argc != 2 * count + 3)) {
        cli_print(cli, "Parameters should be either a path or path number field header filed header...");
        return CLI_OK;
    }
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_OK;
    try {
        DataSet value = session->get(argv[1]);
        std::string text;
        if (argc == 2) {
            text = toCSVString(value);
        } else {
            std::vector<std::string> fields, titles;
            // Field names are at 3, 5, 7 and their headers at 4, 6, 8 for a count of 3; the argc
            // check above keeps these indexes in range.
            for (int i = 0; i < count; ++i) {
                fields.push_back(argv[3 + 2 * i]);
                titles.push_back(argv[4 + 2 * i]);
            }
            // The headers go before the field names in this call, the reverse of their order on
            // the command line.
            text = toCSVString(value, titles, fields);
        }
        cli_puts(cli, text.c_str(), static_cast<int>(text.size()));
    } catch (const Exception& e) {
        reportFailure(cli, e, false);
    }
    return CLI_OK;
}

int cmdLevel(cli_def* cli, const char*, char** argv, int argc) {
    unsigned mask = 0;
    bool accepted = argc > 1;
    // Stops at the first word addDbgVal refuses. Nothing has been applied by then, as mask is
    // local, so one bad word leaves the level unchanged and leads to the usage text.
    for (int i = 1; i < argc && accepted; ++i) accepted = addDbgVal(argv[i], &mask) == 0;
    if (accepted) {
        cli_print(cli, "Setting debug level to 0x%08X", mask);
        LoggerSettings::setDebugLevelInDb(mask);
        return CLI_OK;
    }
    cli_print(cli, "Usage: dbg level <level1> <level2> ...");
    cli_print(cli, "       dbg level <mask>");
    // Also reached by "dbg level" without arguments, which makes it the way to list the known
    // levels and see the current one.
    const DBGLevelName* names = nullptr;
    int count = 0;
    getDbgLevelNames(&names, &count);
    for (int i = 0; i < count; ++i)
        cli_print(cli, "0x%08X\t%s", static_cast<unsigned>(names[i].value), names[i].name);
    cli_print(cli, "\n0x%08X\tCurrent dbg level", gDLevel.load());
    return CLI_OK;
}

int cmdTimestamp(cli_def* cli, const char*, char** argv, int argc) {
    // The exact count is required, so extra words after "on" or "off" lead to the usage text and
    // an error.
    if (argc == 2 && strcmp(argv[1], "on") == 0) {
        setDebugLogsTimestamp(1);
        cli_print(cli, "Debug logs timestamp enabled");
        return CLI_OK;
    }
    if (argc == 2 && strcmp(argv[1], "off") == 0) {
        setDebugLogsTimestamp(0);
        cli_print(cli, "Debug logs timestamp disabled");
        return CLI_OK;
    }
    cli_print(cli, "Usage: dbg timestamp on/off");
    return CLI_ERROR;
}

bool hasControlCharacter(const char* text) {
    // The bytes are read as unsigned because a signed char would make those from 0x80 up negative
    // and thus less than 0x20; text with UTF-8 letters would then be refused.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

// The selector and the action, written straight to the file: no shell ever
// sees the user's words.
bool writeSyslogConf(const char* selector, const char* target) {
    // Writes a single line: selector, tab, target, newline. Both words must have passed
    // hasControlCharacter, since a newline in either would add a line of its own to the file.
    const std::string path = Paths::get(PathId::SyslogConf);
    DurableFile::Options options;
    // The system logger reads it.
    options.mode = 0644;
    const DurableFile::Result written =
        DurableFile::write(path, std::string(selector) + "\t" + target + "\n", options);
    if (!written) {
        DlogFunc(DLOG_ERROR, "Cannot write %s: %s\n", path.c_str(), written.describe().c_str());
        return false;
    }
    return true;
}

int cmdSyslog(cli_def* cli, const char*, char** argv, int argc) {
    if (argc == 2 && strcmp(argv[1], "disable") == 0) {
        std::string path = Paths::get(PathId::SyslogConf);
        // ENOENT means there was no file to remove, so disabling twice logs no error.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            DlogFunc(DLOG_ERROR, "Cannot remove %s: errno %d\n", path.c_str(), errno);
        cli_print(cli, "Disabled syslog");
        return CLI_OK;
    }
    if (argc == 4 && strcmp(argv[1], "enable") == 0) {
        // Empty words are refused too, as the line written would lack its selector or its target.
        if (hasControlCharacter(argv[2]) || hasControlCharacter(argv[3]) || !*argv[2] || !*argv[3]) {
            cli_print(cli, "The facility and the target must be plain words");
            return CLI_ERROR;
        }
        if (!writeSyslogConf(argv[2], argv[3])) {
            cli_print(cli, "Failed to enable syslog");
            return CLI_ERROR;
        }
        cli_print(cli, "Enabled syslog");
        return CLI_OK;
    }
    cli_print(cli, "Usage:\tdbg syslog enable/disable [facility.prioriy] [target]");
    cli_print(cli, "\tdbg syslog enable kern.* @192.0.2.10");
    return CLI_ERROR;
}

int cmdOutput(cli_def* cli, const char*, char**, int) {
    cli_print(cli, "Redirect output to file or console not supported!\nLogs are always stored in files "
                   "under /flash/logs/ and/or /flash/big.ln/");
    return CLI_OK;
}

// The trace may only go to a plain file of the log folder: no folders, no
// "..", and neither the file nor its rotation may be a link or a special
// file.
bool safeLogFile(const std::string& name, std::string& path) {
    // The name must be a single path component; control characters are refused as well. On success
    // path holds the full name, but it may be filled in on failure too, so callers must go by the
    // return value.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        hasControlCharacter(name.c_str()))
        return false;
    std::string folder = Paths::get(PathId::LogDir);
    // Adds the slash only if the folder does not end in one: "/logs" and "/logs/" with "a.txt"
    // both give "/logs/a.txt".
    path = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + name;
    for (const std::string& candidate : {path, path + ".old"}) {
        struct stat st {};
        // lstat looks at the name itself, where stat would follow a link and report the target as
        // a regular file. A missing file is fine; any other error refuses the name.
        if (lstat(candidate.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) return false;
        } else if (errno != ENOENT) {
            return false;
        }
    }
    // Create it here without following links, so setOutFile opens this file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_NOFOLLOW makes the open fail if the name has become a link since the check above. Without
    // O_TRUNC an existing log keeps its contents.
    if (fd < 0) return false;
    close(fd);
    return true;
}

int cmdOutput1(cli_def* cli, const char*, char** argv, int argc) {
    if (argc < 2) {
        cli_print(cli, "Usage:\tdbg output1 <filename> [Max Log Size in MB (default - unlimited)]");
        cli_print(cli, "Usage:\tdbg output1 console");
        return CLI_OK;
    }
    if (strcmp(argv[1], "console") == 0) {
        // Logged before the switch, so the old output ends with a note of where the log went on.
        DlogFunc(DLOG_INFO, "Redirecting output to console\n");
        setOutFile(nullptr);
        cli_print(cli, "Redirected output to console");
        return CLI_OK;
    }
    std::string path;
    if (!safeLogFile(argv[1], path)) {
        cli_print(cli, "Only a plain file name inside %s is accepted", Paths::get(PathId::LogDir).c_str());
        return CLI_ERROR;
    }
    DlogFunc(DLOG_INFO, "Redirecting output to %s\n", path.c_str());
    // The size limit is touched only after the switch succeeded. A missing, negative or
    // non-numeric size becomes 0, which stands for unlimited.
    if (setOutFile(path.c_str()) > 0) {
        cli_print(cli, "redirected output to %s", path.c_str());
        int megabytes = argc > 2 ? atoi(argv[2]) : 0;
        setMaxOutFileSize(megabytes > 0 ? static_cast<unsigned>(megabytes) : 0);
    }
    return CLI_OK;
}

}  // namespace

// Commands registered with a null first argument stand at the top level and get only their own
// arguments. Those added through registerDbgCommand run under "dbg" and find their own word in
// argv[0], so their handlers count from argv[1]; moving a command between the two kinds means
// shifting its indexes.
void initDBCommands(CLIHandler* handler) {
    handler->registerCommand(nullptr, "set", cmdSet, "Sets a DB var");
    handler->registerCommand(nullptr, "add", cmdAdd, "Adds a DB object to an array");
    handler->registerCommand(nullptr, "show", cmdShow, "Show a DB var");
    handler->registerCommand(nullptr, "del", cmdDel, "deletes a DB var from an array");
    handler->registerCommand(nullptr, "exec", cmdExec, "Executes a DB method");
    handler->registerCommand(nullptr, "dbexec", cmdDbExec, "Executes a DB method");
    handler->registerCommand(nullptr, "cancel", cmdCancel, "Cancels an ongoing method");
    handler->registerCommand(nullptr, "start-transaction", cmdStartTransaction, "Starts a DB transaction");
    handler->registerCommand(nullptr, "commit", cmdCommit, "Commits a DB transaction");
    handler->registerCommand(nullptr, "rollback", cmdRollback, "Rollbacks a DB transaction");
    handler->registerDbgCommand("refs", cmdRefs, "show refs of a path");
    handler->registerDbgCommand("csv", cmdCsv, "Show a DB var in a csv format");
}

// Registers the debug-output commands apart from the database ones; these handlers do not call
// sessionOf.
void initGenericDbgCommands(CLIHandler* handler) {
    handler->registerDbgCommand("level", cmdLevel, "set dbg level");
    handler->registerDbgCommand("timestamp", cmdTimestamp, "enable/disable dbg timestamp");
    handler->registerDbgCommand("syslog", cmdSyslog, "enable/disable syslog");
    handler->registerDbgCommand("output", cmdOutput, "redirect output");
    handler->registerDbgCommand("output1", cmdOutput1, "redirect output");
}
