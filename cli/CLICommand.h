#pragma once
// The base of zovractl's commands: an argtable2 argument table that decides
// whether the command line names this command, and one connection to the
// agent for the request the command sends. A command owns every argtable2
// entry it makes (freed with the command) and its connection, whose socket
// the first request opens. Single-threaded.
//
// Result codes of validateArgs, exec and resultHandler: 0 done, 1 the table
// did not parse or the options contradict each other, 2 an entry could not
// be allocated, 3 an option value is not acceptable, 4 the agent or the
// portal reported a failure, 5 the agent was not reachable or the service
// failed.
#include "cli/BackupConn.h"
#include "db/DataSet.h"

#include <argtable2.h>
#include <cstdio>
#include <list>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

enum eAAPIMethod { eAAPIGet = 0, eAAPISet = 1, eAAPIDelete = 2, eAAPIExec = 3 };

class CLICommand {
public:
    CLICommand();
    virtual ~CLICommand();
    CLICommand(const CLICommand&) = delete;
    CLICommand& operator=(const CLICommand&) = delete;

    virtual std::string getFormatXML() = 0;
    virtual std::string getPath() = 0;
    // Reads mAnswer after a request the agent accepted; prints the outcome.
    virtual int resultHandler(BackupConn& conn);
    // 0 when the command line names this command and its options hold.
    virtual int validateArgs(int argc, char** argv);
    virtual int exec();
    virtual int exec(eAAPIMethod method);
    // Syntax, "Description:", glossary.
    virtual void printHelpStr(FILE* out = stdout);
    virtual void printShortHelpStr(FILE* out = stdout);
    virtual void printLongHelpStr(FILE* out = stdout);

    void** getArgtable() { return mArgtable.data(); }
    bool isBackground() const { return mBackground->count > 0; }
    int getCmdCount() const { return mCmdName->count; }
    const char* getCmdType() const { return mCmdName->hdr.datatype; }
    // The last parse's errors under the program name.
    void printErrorsStr(FILE* out = stderr);
    // True when the argument is one of the words this command accepts.
    bool isWord(const char* argument) const;
    // The type of the entries that match no word of their own.
    static constexpr const char* kNoWord = "DUMMY";
    // Tells on standard error why a request failed: the broken exchange
    // (5) or "Failed" with the agent's error report's message (4).
    static int reportFailure(const BackupConn& conn, const std::string& answer);

protected:
    // Keeps the entry for freeing with the command and returns it.
    template <class Entry>
    Entry* own(Entry* entry) {
        mOwned.push_back(entry);
        if constexpr (std::is_same_v<Entry, arg_rex>) mRegexEntries.insert(entry);
        return entry;
    }
    // A word entry matching the whole argument; the pattern is its type.
    arg_rex* word(const char* pattern, bool anyCase, int minCount, int maxCount, const char* glossary);
    // The pattern made to match a whole argument, kept with the command.
    const char* whole(const char* pattern);
    // The command's entries in order; the error collector is appended.
    void setArgtable(std::vector<void*> entries);
    // Reads the agent's background task at taskPath ("/proc/bgtasks/N")
    // until it no longer runs, its description on a progress line on
    // standard error; record is its last state. 0, or reportFailure's code
    // when a read failed.
    int followTask(const std::string& taskPath, DataSet& record);
    // Tells why the request exec sent failed (reportFailure); a command
    // that needs a sign-in says so when that is why.
    virtual int execFailed(BackupConn& conn, const std::string& answer);

    std::string mAnswer;
    arg_rex* mCmdName = nullptr;
    struct arg_end* mEnd = nullptr;
    arg_lit* mBackground = nullptr;
    BackupConn mConn;

private:
    // argtable2 compiles each expression entry's pattern when a parse starts
    // and frees it in the entry's check, which it skips after a scan error.
    void releaseSkippedRegexes();

    std::vector<void*> mArgtable;
    std::set<void*> mRegexEntries;
    std::vector<void*> mOwned;
    std::list<std::string> mPatterns;  // argtable2 keeps pointers to them
    std::vector<std::pair<const char*, bool>> mWords;  // whole-argument pattern, any letter case
};
