#pragma once
// The configuration-database context of one command-line client: the
// session its commands run in (a transaction opened by start-transaction
// lives there across command lines) and the connection objects it holds.
// Owns both; the destructor deletes the objects, then the session.
//
// Threads: main loop only. Found from a client through its context pointer
// (fromCLI).
#include <list>
#include <string>

struct cli_def;
class CLIConnectionObject;
class NASSession;

class DBCLICtx {
public:
    DBCLICtx(NASSession* session, cli_def* cli);
    ~DBCLICtx();
    DBCLICtx(const DBCLICtx&) = delete;
    DBCLICtx& operator=(const DBCLICtx&) = delete;

    // The context of a client, or null.
    static DBCLICtx* fromCLI(cli_def* cli);

    NASSession* getSession() { return mSession; }
    cli_def* getCLIDef() { return mCLIDef; }
    // True while the destructor runs, so late answers stay quiet.
    bool isDestroying() const { return mDestroying; }

    void addConnectionObject(CLIConnectionObject* object);
    void removeConnectionObject(CLIConnectionObject* object);
    bool hasObjectOfType(const std::string& type);

private:
    NASSession* mSession;
    cli_def* mCLIDef;
    std::list<CLIConnectionObject*> mObjects;
    bool mDestroying = false;
};
