/*
 * Accepts local API clients and decides from the peer's credentials which of them get a working
 * connection. The constructor resolves the group, binds and listens; after that handleEvents()
 * accepts one peer per call, asks admitPeer() and either starts a RunningConnection with a session
 * or passes the socket to refusePeer(). An ended handler reports through terminated(), which
 * queues operator()() to sweep the connection list. That list holds clients and refused peers
 * alike, but mOpenCount and mRefusedOpen count them apart, and updateSelect() looks at the clients
 * only.
 */
#include "libaapi/KOLPLocalServerPosix.h"

#include "common/Dlog.h"
#include "common/Paths.h"
#include "common/SocketHelpers.h"
#include "common/UptimeWait.h"
#include "common/Users.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/LocalSocketPeer.h"
#include "libaapi/StaticResponse.h"
#include "libaapi/NASSessionManager.h"
#include "libagent/NotificationClientModeInterface.h"
#include "libaapi/RunningConnection.h"
#include "libagent/ServiceDispatcher.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace {

std::mutex gGroupLock;
std::string gGroupName = "zovra";

// Refused peers told why at once; past that they are closed unanswered.
constexpr int kMaxRefusedOpen = 4;
// Seconds a refused peer may stay silent before it is closed.
constexpr int kRefusedIdleSeconds = 2;
// The status of every answer to a refused peer.
constexpr eAAPIRc kForbidden = 403;

// Ignores the request and its body: whatever a refused peer sends, the reply has the same status
// and text.
class RefusalFactory : public AAPISResponderFactory {
public:
    explicit RefusalFactory(std::string text) : mText(std::move(text)) {}
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new StaticResponse(kForbidden, 1, mText));
    }
    // refusePeer() gives its connections neither a session nor a session manager, so the answer
    // has to work without one.
    bool needSession() override { return false; }

private:
    std::string mText;
};

int setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

void KOLPLocalServerPosix::setSocketGroup(const std::string& name) {
    std::lock_guard<std::mutex> lock(gGroupLock);
    gGroupName = name;
}

std::string KOLPLocalServerPosix::socketGroup() {
    std::lock_guard<std::mutex> lock(gGroupLock);
    return gGroupName;
}

KOLPLocalServerPosix::KOLPLocalServerPosix(DB* database, ServiceDispatcher* dispatcher,
                                           NASSessionManager* sessionManager, NASSession* defaultSession,
                                           int maxConnections, NotificationClientModeInterface* notifier)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, "KOLPLocalServerPosix"),
      mDispatcher(dispatcher),
      mSessionManager(sessionManager),
      mDefaultSession(defaultSession),
      mMaxConnections(maxConnections),
      mDatabase(database),
      mNotifier(notifier) {
    std::string group = socketGroup();
    unsigned gid = 0;
    // The lookup happens once, so a later setSocketGroup() does not alter whom this server admits.
    // Without a group mGroup stays 0, which is also the id of root's group; mHasGroup must
    // therefore be tested before mGroup is compared.
    if (ZVGroupNameToGID(group.c_str(), &gid) == 0) {
        mHasGroup = true;
        mGroup = static_cast<gid_t>(gid);
    } else {
        DlogFunc(DLOG_WARNING, "KOLP Local Listener: group %s does not exist, the API socket is for root only\n",
                 group.c_str());
    }

    std::string path = Paths::get(PathId::ApiSocket);
    int fd = -1;
    int lastErrno = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fd = createSocket(path);
        if (fd >= 0) break;
        lastErrno = errno;
        rs_wait_uptime(1);
    }
    if (fd < 0) {
        DlogFunc(DLOG_ERROR, "KOLP Local Listener: Can't bind socket: errno %d\n", lastErrno);
        return;
    }
    // Half the client limit, but 1 for the smallest limits: 10 gives 5, 3 gives 1, and -1, 0 and 1
    // all give 1.
    int backlog = (mMaxConnections >= -1 && mMaxConnections <= 1) ? 1 : mMaxConnections / 2;
    // Only now, with mode and group in place, may anybody connect.
    if (setNonBlocking(fd) != 0 || listen(fd, backlog) != 0) {
        DlogFunc(DLOG_ERROR, "KOLP Local Listener: Can't listen on socket: errno %d\n", errno);
        close(fd);
        return;
    }
    setSocket(fd);
    if (mDispatcher->registerSocketHandler(this) != 0) {
        DlogFunc(DLOG_ERROR, "KOLP Local Listener: can't watch socket %d\n", fd);
        // Back to -1 so that isListening() is false and the destructor does not unregister and
        // close the descriptor again.
        setSocket(-1);
        close(fd);
        return;
    }
    updateSelect();
}

// Returns the bound descriptor, not yet listening, or -1 with errno set for the constructor's log.
// errno is carried in err because the calls made in between may overwrite it.
int KOLPLocalServerPosix::createSocket(const std::string& path) {
    // The file is born root-only; the umask is process-wide, so a file another
    // thread creates meanwhile only comes out stricter.
    mode_t saved = umask(077);
    int fd = rs_create_and_bind_unix(SOCK_STREAM, path.c_str());
    int err = errno;
    umask(saved);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    if (!mHasGroup) return fd;
    // The group is set before the mode is opened: the other way round, the group the file was
    // created with would have access for a moment. A uid of -1 leaves the owner as it is.
    if (chown(path.c_str(), static_cast<uid_t>(-1), mGroup) != 0 || chmod(path.c_str(), 0770) != 0) {
        err = errno;
        DlogFunc(DLOG_ERROR, "KOLP Local Listener: can't give %s to its group: errno %d\n", path.c_str(), err);
        close(fd);
        // Our own file, bound a moment ago; the next attempt binds afresh.
        unlink(path.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

KOLPLocalServerPosix::~KOLPLocalServerPosix() {
    // Connections go first: their handlers may still refer to mDefaultSession or mRefusalMap, and
    // both exist until this loop is done.
    while (!mConnections.empty()) {
        RunningConnection* connection = mConnections.front();
        mConnections.pop_front();
        --mOpenCount;
        closeConnection(connection);
    }
    if (getSocket() >= 0) {
        mDispatcher->unregisterSocketHandler(this);
        close(getSocket());
        setSocket(-1);
    }
    // A sweep queued by terminated() would otherwise run on a destroyed server.
    mDispatcher->cancelDeferred(this);
    delete mDefaultSession;
}

// The descriptor is read before the connection is deleted and closed after it, so its number
// cannot pass to a new socket while the handler still exists.
void KOLPLocalServerPosix::closeConnection(RunningConnection* connection) {
    int fd = connection->fd();
    delete connection;
    close(fd);
}

// Leaving out refused peers keeps the result as long as getNumHandlers() says. The pointers belong
// to the connections and die in the sweep that closes them, so a caller must not store them.
void KOLPLocalServerPosix::getAAPIIPCHandlers(std::vector<AAPIConnHandler*>& handlers) {
    handlers.clear();
    for (RunningConnection* connection : mConnections)
        if (!connection->refused()) handlers.push_back(connection->handler());
}

// With a limit of 4, the fourth client turns the type to 0, and later peers, also those that would
// be refused, wait in the listen queue until a sweep frees a place.
void KOLPLocalServerPosix::updateSelect() { setSelectType(mOpenCount < mMaxConnections ? 1 : 0); }

// A uid without a user entry is no reason to refuse: it keeps the name LocalUser and can still
// pass as root or by its groups.
bool KOLPLocalServerPosix::admitPeer(int fd, std::string& user, uid_t& uid) {
    gid_t gid = 0;
    if (getLocalPeerIds(fd, uid, gid) != 0) {
        DlogFunc(DLOG_ERROR, "KOLPLSPosix failed fetchnig user id of the peer on local domain socket errno=%d\n",
                 errno);
        return false;
    }
    user = "LocalUser";
    posix_credentials_cxx creds;
    std::string name;
    bool known = ZVGetCredsByUID(uid, creds, name) == 0;
    if (known)
        user = name;
    else
        DlogFunc(DLOG_ERROR, "KOLPLSPosix getpwuid failed for user id %d errno=%d\n", static_cast<int>(uid), errno);
    bool member = false;
    if (mHasGroup && gid == mGroup) {
        member = true;
    } else if (mHasGroup) {
        // The groups the process holds, also one its service manager gave
        // it; the group database only where the kernel does not tell.
        std::vector<gid_t> groups;
        // An answer from the kernel is final, even an empty list. With gid 1000, groups {1000, 27}
        // and mGroup 27 the peer is a member.
        if (getLocalPeerGroups(fd, groups) == 0)
            member = std::find(groups.begin(), groups.end(), mGroup) != groups.end();
        else
            member = known && ZVCredsInGroup(creds, mGroup);
    }
    if (uid == 0 || member) return true;
    DlogFunc(DLOG_ERROR, "KOLPLSPosix refused user id %d on local domain socket: not root and not in group %s\n",
             static_cast<int>(uid), socketGroup().c_str());
    return false;
}

void KOLPLocalServerPosix::handleEvents() {
    int fd = rs_accept(getSocket(), nullptr);
    if (fd < 0) return;
    if (setNonBlocking(fd) != 0) {
        DlogFunc(DLOG_ERROR, "KOLPLSPosix can't make socket %d non-blocking: errno %d\n", fd, errno);
        close(fd);
        return;
    }
    std::string user;
    uid_t uid = 0;
    if (!admitPeer(fd, user, uid)) {
        refusePeer(fd);
        return;
    }
    auto* connection = new RunningConnection(fd);
    AAPIConnHandler* handler = connection->handler();
    handler->setPeer(PeerIdentity::localUser(uid));
    // The first source of a session that exists wins: the manager, then the default session shared
    // by the clients, then a new one for this user. If creating that one fails, the peer is closed
    // before it is listed, counted or announced to the notifier.
    if (mSessionManager) {
        handler->setSessionManager(mSessionManager);
    } else if (mDefaultSession) {
        handler->bindSession(mDefaultSession);
    } else {
        try {
            NASSession* session = NASSession::generateSession(
                mDatabase, SessionPeer::localUser(user, PeerIdentity::localUser(uid)), user, 0,
                enumString("SessionSource", 0), "", 2, SessionFlags::standard());
            connection->setSession(session);
            handler->bindSession(session);
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "KOLPLSPosix can't create a session for %s: %s\n", user.c_str(), e.what());
            closeConnection(connection);
            return;
        }
    }
    if (mNotifier) mNotifier->notificationOfClientLoginEvent();
    if (gDLevel & DBG_AAPI)
        DlogFunc(DLOG_DEBUG, "%s: created new connection handler %p on socket %d\n", "handleEvents",
                 static_cast<void*>(handler), fd);
    // The callback is set and the connection listed and counted before start(), so that a handler
    // ending at once is still found by the sweep.
    handler->setCallback(this);
    mConnections.push_back(connection);
    ++mOpenCount;
    handler->start();
    updateSelect();
}

void KOLPLocalServerPosix::refusePeer(int fd) {
    if (mRefusedOpen >= kMaxRefusedOpen) {
        close(fd);
        return;
    }
    if (!mRefusalMap) {
        const std::string group = socketGroup();
        const std::string text = "The agent refused this user: it admits only root and the members of group " +
                                 group + " (usermod -aG " + group + " USER, then log in again)";
        mRefusalMap = std::make_unique<AAPISResponseMap>();
        for (eAAPIMethod method : {AAPI_GET, AAPI_PUT, AAPI_DELETE, AAPI_POST})
            mRefusalMap->addFactory(method, "/", new RefusalFactory(text));
    }
    auto* connection = new RunningConnection(fd);
    connection->setRefused();
    AAPIConnHandler* handler = connection->handler();
    handler->changeResponseMap(mRefusalMap.get());
    handler->setIdleTimeout(kRefusedIdleSeconds);
    handler->setCallback(this);
    // Not among the clients: a refused peer takes none of their places.
    mConnections.push_back(connection);
    ++mRefusedOpen;
    handler->start();
}

// Several handlers may end before the sweep runs; it checks the whole list, so it need not be told
// which one ended.
void KOLPLocalServerPosix::terminated(AAPIConnHandler*) { mDispatcher->execLater(this); }

void KOLPLocalServerPosix::operator()() {
    for (auto it = mConnections.begin(); it != mConnections.end();) {
        RunningConnection* connection = *it;
        if (!connection->handler()->isTerminated()) {
            ++it;
            continue;
        }
        if (gDLevel & DBG_AAPI)
            DlogFunc(DLOG_DEBUG, "%s: connection handler %p terminated, closing socket %d\n", "operator()",
                     static_cast<void*>(connection->handler()), connection->fd());
        it = mConnections.erase(it);
        if (connection->refused()) {
            --mRefusedOpen;
            closeConnection(connection);
            continue;
        }
        --mOpenCount;
        closeConnection(connection);
        if (mOpenCount <= 1 && mNotifier) mNotifier->notificationOfClientLogoutEvent();
    }
    updateSelect();
}
