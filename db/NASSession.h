#pragma once
// One client's view of the configuration database: who the client is (its
// peer, user and source), what it may do (permission 0 full, 1 read and
// run reading commands, 2 read below /defaults/ and run public commands
// only), the transaction it is building, and the commands it started whose
// answers come later. Every read a client receives through a session has
// its sensitive values masked.
//
// Threads: no lock of its own; whoever holds a session calls it from one
// thread at a time, and commits only succeed on the main thread. Late
// answers reach its ongoing commands on the main thread. The creator owns
// the session; the session owns its open transaction, its ongoing-command
// objects and its store records.
#include "db/CmdResponseIface.h"
#include "db/CommandListener.h"
#include "db/DataSet.h"
#include "db/OngoingCommandIface.h"
#include "db/SessionFlags.h"
#include "db/SessionPeer.h"

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class DB;
class DBTransaction;
class NASSession;

typedef int tUserPermission;
typedef int tUserLocation;
typedef int E_SessionSource;

enum : tUserPermission {
    PERM_FULL = 0,
    PERM_READ = 1,
    PERM_DEFAULTS_ONLY = 2,
};

// Hooks on the start and end of sessions; nothing in the agent implements it.
class SessionTracker {
public:
    virtual ~SessionTracker() = default;
    virtual std::string onSessionStart(NASSession* session) = 0;
    virtual void onSessionEnd(NASSession* session) = 0;
};

class NASSession {
public:
    // Opaque to the session: it only keeps and returns pointers.
    class Store;

    // The session's wrapper around a listener's command that answers later:
    // forwards the one answer to the client, or aborts the listener's
    // command, and leaves the session's list once either happened.
    class SessOngoingCommand : public OngoingCommandIface, public CmdResponseIface {
    public:
        explicit SessOngoingCommand(NASSession* session);
        // Aborts a command still running and tells a client still waiting.
        ~SessOngoingCommand() override;
        SessOngoingCommand(const SessOngoingCommand&) = delete;
        SessOngoingCommand& operator=(const SessOngoingCommand&) = delete;

        void abortCommand() override;
        int getTimeout() override;
        void cmdComplete(DataSet answer) override;
        void cmdError(int code, const std::string& text) override;
        void cmdAborted() override;

        void setRealReponse(CmdResponseIface* response) { mRealResponse = response; }
        void setRealCmd(OngoingCommandIface* command) { mRealCmd = command; }
        void reset();

    private:
        // Leaves the session's list (and deletes this) unless it is the spare.
        void finish();

        OngoingCommandIface* mRealCmd;
        CmdResponseIface* mRealResponse;
        NASSession* mSession;
        bool mDying;
    };

    // The session's peer caps its permission (see SessionPeer); sourceName
    // is an option of the schema enumeration "SessionSource".
    static NASSession* generateSession(DB* db, const SessionPeer& peer, const std::string& user,
                                       tUserPermission permission, const std::string& sourceName,
                                       const std::string& secondText, tUserLocation location,
                                       SessionFlags flags);
    NASSession(DB* db, const SessionPeer& peer, const std::string& user,
               tUserPermission permission, E_SessionSource source, const std::string& secondText,
               tUserLocation location, SessionFlags flags);
    ~NASSession();
    NASSession(const NASSession&) = delete;
    NASSession& operator=(const NASSession&) = delete;

    // The plain session id, or the first 16 hex digits of its SHA-1.
    std::string getId(bool hashed) const;
    void setId(const std::string& id) { mSessionId = id; }
    static bool isAdminSessionSource(E_SessionSource source);
    void enableTracking(SessionTracker* tracker);
    void addStore(const std::string& name, Store* store);
    Store* getStore(const std::string& name) const;

    // A process-wide serial that is never reused: the identity other parts
    // bind to (consumer ids, created web sessions).
    unsigned long long getSerial() const { return mSerial; }
    // The live session of a serial, or null. Main thread.
    static NASSession* findLive(unsigned long long serial);
    static bool isLive(unsigned long long serial);

    // Reading and changing.
    DataSet get(const std::string& path);
    DataSet query(const std::string& path, const std::string& filter);
    DataSet querySingle(const std::string& path, const std::string& filter);
    std::string set(const std::string& path, DataSet data);
    std::string add(const std::string& path, DataSet data);
    DataSet remove(const std::string& path);
    DataSet validate(const std::string& path, DataSet data);
    void startTransaction();
    bool inTransaction() const { return mTransaction != nullptr; }
    bool commit();
    void rollback();
    const std::string& getError() const { return mError; }

    // Commands.
    DataSet execute(const std::string& path, DataSet command);
    OngoingCommandIface* executeOngoing(const std::string& path, DataSet command,
                                        CmdResponseIface* response);
    bool actionAllowed(int permType);
    void cancelOngoingCommands();
    static void parseExecCommand(DataSet command, std::string& name, DataSet& param,
                                 std::string& type);
    DataSet executePredefined(const std::string& path, const std::string& name, DataSet param,
                              const std::string& type);
    void doExecUserCommand(const std::string& path, const std::string& name, DataSet* param,
                           CmdResponseIface* response, DataSet& answer,
                           OngoingCommandIface*& ongoingCommand);
    DataSet exportCSV(const std::string& path, DataSet param);
    static DataSet generateCmdDS(const std::string& name, DataSet param, int cmdType);
    static int getResponseType(DataSet command);

    // Bookkeeping of ongoing commands.
    SessOngoingCommand* getOngoingCmd();
    void saveOngoingCommand(SessOngoingCommand* command);
    void removeOngoingCommand(SessOngoingCommand* command);
    size_t ongoingCount() const { return mOngoing.size(); }

    // Identity and fixed values.
    const SessionPeer& getPeer() const { return mPeer; }
    const std::string& getUser() const { return mUser; }
    const std::string& getSecondText() const { return mSecondText; }
    tUserPermission getPermission() const { return mPermission; }
    bool isAdmin() const { return mAdmin; }
    E_SessionSource getSource() const { return mSource; }
    tUserLocation getLocation() const { return mLocation; }
    bool getFlagB() const { return mFlagB; }
    bool getFlagC() const { return mFlagC; }
    bool getFlagD() const { return mFlagD; }
    const std::string& getTrackingText() const { return mTrackingText; }
    DB* getDB() const { return mDB; }

    // The latest web session made from this one without automatic logout;
    // the previous one is marked superseded.
    void setCreatedWebSession(NASSession* session);
    bool isSuperseded() const { return mSuperseded; }
    void setSuperseded(bool superseded) { mSuperseded = superseded; }

    // How deeply "exec-multi" commands may nest.
    static constexpr int kMaxExecMultiDepth = 4;
    static const char* const kPermissionDenied;

private:
    [[noreturn]] void refuse();
    void requireFull();
    void requireRead(const std::string& path);
    bool readsStoredProxyPassword() const;
    void revealProxyPassword(const std::string& path, DataSet& answer);
    void requireQuery();
    void openTransaction();
    DataSet runImport(DataSet param);

    DB* mDB;
    SessionPeer mPeer;
    tUserPermission mPermission;
    bool mAdmin;
    E_SessionSource mSource;
    std::string mUser;
    std::string mSecondText;
    std::string mError;
    std::unique_ptr<DBTransaction> mTransaction;
    std::list<SessOngoingCommand*> mOngoing;
    SessOngoingCommand* mSpare;
    bool mDestroying;
    SessionTracker* mTracker;
    std::string mTrackingText;
    std::vector<std::pair<std::string, Store*>> mStores;
    bool mFlagC;
    bool mFlagD;
    unsigned long long mCreatedWebSession;  // serial; 0 when none
    bool mSuperseded;
    std::string mSessionId;
    tUserLocation mLocation;
    bool mFlagB;
    unsigned long long mSerial;
    int mExecMultiDepth;
};
