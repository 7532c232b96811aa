#pragma once
// The daemon's local API endpoint: a unix-domain stream socket (path from
// the paths table) for zovractl and zovra-tray. The socket is created under
// umask 077 and given mode 0770 and the API group before it listens; a peer
// is admitted only when its credentials can be read and it is root or a
// member of that group (by the groups the kernel recorded for the peer
// process, whatever the group database says), so access does not rest on
// the file mode alone. A peer turned away is answered 403 with who is
// admitted, a few at a time and briefly, then closed. Each admitted client gets a RunningConnection whose requests run in a
// session of the manager (by id), in the default session, or in a session
// of the peer's own user created for the connection.
//
// The agent core builds one instance; it owns its connections and the
// default session, not the database, dispatcher, manager or notifier, which
// must outlive it. Everything runs on the main thread; ended connections
// are closed in a deferred pass, never inside their handler's call.
#include "libaapi/AAPIConnectionCallback.h"
#include "libaapi/KOLPLocalServer.h"
#include "libagent/EventHandler.h"
#include "libagent/GenericCommand.h"

#include <sys/types.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

class AAPISResponseMap;
class DB;
class NASSession;
class NASSessionManager;
class NotificationClientModeInterface;
class RunningConnection;
class ServiceDispatcher;

class KOLPLocalServerPosix : public KOLPLocalServer,
                             public EventHandler,
                             public AAPIConnectionCallback,
                             public GenericCommand {
public:
    // Binds (three attempts a second apart) and listens; on failure the
    // server stays inert. sessionManager, defaultSession (taken) and notifier
    // may be null.
    KOLPLocalServerPosix(DB* database, ServiceDispatcher* dispatcher, NASSessionManager* sessionManager,
                         NASSession* defaultSession, int maxConnections, NotificationClientModeInterface* notifier);
    ~KOLPLocalServerPosix() override;

    void getAAPIIPCHandlers(std::vector<AAPIConnHandler*>& handlers) override;
    int getNumHandlers() override { return mOpenCount; }
    void handleEvents() override;
    // The deferred clean-up of ended connections.
    void operator()() override;
    void terminated(AAPIConnHandler* handler) override;
    void updateSelect();

    bool isListening() const { return getSocket() >= 0; }

    // The group whose members may use the socket (default "zovra"); set by
    // start-up before the server is built. A group that does not exist
    // leaves the socket to root.
    static void setSocketGroup(const std::string& name);
    static std::string socketGroup();

private:
    int createSocket(const std::string& path);
    // False when the peer must be turned away; user and uid: its login name
    // and user id.
    bool admitPeer(int fd, std::string& user, uid_t& uid);
    // Answers the refused peer's requests with the refusal, or closes it at
    // once when enough refused peers are waiting for theirs.
    void refusePeer(int fd);
    void closeConnection(RunningConnection* connection);

    ServiceDispatcher* mDispatcher;
    NASSessionManager* mSessionManager;
    NASSession* mDefaultSession;
    int mMaxConnections;
    DB* mDatabase;
    std::list<RunningConnection*> mConnections;
    int mOpenCount = 0;
    NotificationClientModeInterface* mNotifier;
    bool mHasGroup = false;
    gid_t mGroup = 0;
    int mRefusedOpen = 0;
    // Answers every request of a refused peer.
    std::unique_ptr<AAPISResponseMap> mRefusalMap;
};
