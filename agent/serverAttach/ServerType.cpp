/*
 * Decides which of two server types a name stands for, by a chain of asynchronous steps run as one
 * background task. updateServerType() starts the chain, runStateMachine() takes it one step
 * further per call, and the DNS answer, link event or response that settles the type ends it.
 * Callbacks act only while probing() holds, so a late one cannot end a task twice. A found type
 * goes to the database first and comes back through apply(), the sole writer of mServerType;
 * finishTask() reads that member, so recording has to precede finishing.
 */
#include "agent/serverAttach/ServerType.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Schema.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/Proxy.h"
#include "libagent/ProxyFactory.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/ManagementRC.h"

const char* const ServerType::kPath = "/config/agent/serverType";

namespace {

const char* const kNasService = "._KOLP._tcp.";
const char* const kPortalService = "._zovra._tcp.";
const unsigned kIdleTimeoutSeconds = 300;
// Ordinals for enumString(): the text it returns is what gets stored and compared, so both must
// match the schema's ServerType enum.
const int kNas = 0;
const int kPortal = 1;

}  // namespace

ServerType::ServerType(DB* db)
    : mDB(db), mDispatcher(ServiceDispatcher::instance()), mCtx(std::make_unique<SSLCtx>(eSSLv23ClientMethod)) {
    SSL_CTX_set_options(mCtx->getCtx(), SSL_OP_NO_TICKET);
    try {
        // An exception here must not stop construction: the context falls back to the client
        // verification policy, and the machine's CAs are loaded in either case.
        mCtx->enableNasAuthorityPolicy();
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "ServerType: %s\n", e.getMessage().c_str());
        mCtx->enableClientCertVerifyPolicy();
    }
    mCtx->loadMachineTrustedCAs();
    mDB->registerListener(kPath, *this, false);
}

ServerType::~ServerType() {
    // A task still running is ended as failed, so that nobody waits for a prober that is gone.
    if (probing()) {
        mTaskMessage = "Task didn't complete";
        finishTask(TASK_STATUS_FAILED);
    }
    // The deferred operator() would otherwise run on a destroyed object.
    mDispatcher->cancelDeferred(this);
    if (mClient && mRequest) mClient->cancelKolpRequest(mRequest);
    mRequest = nullptr;
    mClient.reset();
    mDB->unregisterListener(kPath, *this, false);
}

// Each probe gets a new client, but it stays unconnected until both DNS queries have come back
// empty and runStateMachine() restarts it.
int ServerType::updateServerType(const std::string& server, NASSession*) {
    mTaskMessage.clear();
    mTaskStatus = TASK_STATUS_RUNNING;
    mTaskId = BgTaskMgr::instance()->startBgTask("Connecting to server", this, TASK_STATUS_RUNNING, 0);
    mServer = server;
    if (mClient) {
        if (mRequest) mClient->cancelKolpRequest(mRequest);
        mClient.reset();
    }
    mRequest = nullptr;
    // A mark left by an earlier probe would count this one's early drop as a NAS.
    mProbeSent = false;
    mStep = Start;
    mClient = std::make_unique<KOLPSSLClient>(mCtx.get(), nullptr, nullptr, this);
    mClient->setIdleTimeout(kIdleTimeoutSeconds);
    runStateMachine();
    return mTaskId;
}

bool ServerType::isPortal() const { return mServerType == enumString("ServerType", kPortal); }

// Refusing during a probe also protects mServer, which the running steps still read.
bool ServerType::recordPortal(const std::string& server) {
    if (probing() || isPortal()) return false;
    mServer = server;
    setServerType(enumString("ServerType", kPortal));
    return true;
}

// Reads the link state of the held type; a missing node or an exception counts as not connected.
bool ServerType::isConnected() {
    try {
        if (isPortal()) {
            const DataSet state = mDB->get("/status/services/ZovraPortal/connectionState", nullptr, false, false);
            return state != DataSet::NullDataSet &&
                   enumOrdinal("ServicesConnectionState", state.value("")) == 2;
        }
        const DataSet connected = mDB->get("/status/agent/internalStatus/connected", nullptr, false, false);
        return connected != DataSet::NullDataSet && connected.boolValue(false);
    } catch (const Exception&) {
        return false;
    }
}

// Null data or an object without the serverType attribute leaves the held type as it was.
void ServerType::apply(DB*, DBTransaction*, const std::string& path, DataSet data) {
    if (path != kPath || data == DataSet::NullDataSet) return;
    const DataSet type = data.getAttributeNoThrow("serverType");
    if (type != DataSet::NullDataSet) mServerType = type.value("");
}

// Leaves percentage and result untouched; the result travels with endBgTask() in finishTask().
void ServerType::queryBgTask(int, int&, E_TaskRunningStatus& status, std::string& description, DataSet&) {
    status = mTaskStatus;
    description = mTaskMessage;
}

void ServerType::runStateMachine() {
    switch (mStep) {
        case Start:
            // The step moves on before the query goes out, because do_answer() tells by it which
            // record was asked for. For the name "box" the queries are "._KOLP._tcp.box" and, if
            // that finds nothing, "._zovra._tcp.box".
            mStep = WaitNasRecord;
            resolve(kNasService + mServer, DNS_SRV_REQ);
            return;
        case WaitNasRecord: {
            mStep = WaitPortalRecord;
            std::unique_ptr<Proxy> proxy;
            try {
                proxy = ProxyFactory::newProxy(mDB, mServer, 995);
            } catch (const Exception& e) {
                mTaskMessage = e.getMessage();
                finishTask(TASK_STATUS_FAILED);
                mStep = Start;
                mDispatcher->execLater(this);
                return;
            }
            // mStep is already WaitPortalRecord here, which makes setServerType() record a portal
            // without a second query.
            if (proxy) {
                setServerType();
                mStep = Start;
                finishTask(TASK_STATUS_COMPLETED);
                return;
            }
            resolve(kPortalService + mServer, DNS_SRV_REQ);
            return;
        }
        case WaitPortalRecord:
            mStep = RequestProbe;
            mClient->restart(mServer);
            return;
        default:
            mStep = Start;
            DlogFunc(DLOG_ERROR, "ServerType stateMachine error\n");
            mClient->restart(mServer);
            return;
    }
}

// No records means try the next step; one or more settle the type. mStep is reset only after
// setServerType(), which derives the type from it.
void ServerType::do_answer(const std::string&, int count, DNSServiceInfo*) {
    if (!probing()) return;
    if (count == 0) {
        runStateMachine();
        return;
    }
    setServerType();
    mStep = Start;
    finishTask(TASK_STATUS_COMPLETED);
}

void ServerType::setServerType() {
    int type = kNas;
    if (mStep == WaitPortalRecord)
        type = kPortal;
    else if (mStep != WaitNasRecord)
        DlogFunc(DLOG_ERROR, "setServerType in wrong state\n");
    setServerType(enumString("ServerType", type));
}

// Name and type are written in one transaction, so they change together. A refused commit is
// turned into an exception and ends in the same log line as a thrown error.
void ServerType::setServerType(const std::string& text) {
    DlogFunc(DLOG_INFO, "serverType=%s\n", text.c_str());
    try {
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        DataSet value(DataSet::OBJ, "AgentServerType");
        value.setAttribute("serverType", DataSet(text.c_str()));
        value.setAttribute("serverName", DataSet(mServer.c_str()));
        mDB->set(kPath, value, tx.get(), false, false);
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "ServerType: failed to record the server type: %s\n", e.getMessage().c_str());
    }
}

void ServerType::finishTask(E_TaskRunningStatus status) {
    // Set before endBgTask(), so probing() is already false for whatever that call triggers.
    mTaskStatus = status;
    DataSet result;
    if (status == TASK_STATUS_FAILED) {
        result = DataSet(DataSet::OBJ, "ManagementResult");
        // Failures share this one code; only the message tells a lost link from an unsuitable
        // reply.
        result.setAttribute("rc", DataSet(enumString("ManagementRC", connectFailure).c_str()));
        result.setAttribute("errorMessage", DataSet(mTaskMessage.c_str()));
    } else {
        result = DataSet(DataSet::OBJ, "ServerTypeResult");
        result.setAttribute("serverType", DataSet(mServerType.c_str()));
    }
    BgTaskMgr::instance()->endBgTask(mTaskId, status, mTaskMessage, result, false);
}

void ServerType::clientUpdate(KOLPSSLClient*, KOLPSSLClient::Event event, const std::string& text) {
    if (!probing()) return;
    if (!text.empty()) mTaskMessage = text;
    switch (event) {
        case KOLPSSLClient::Event_Connected:
            mRequest = mClient->sendKolpRequest(AAPI_GET, "/config/serverType", "", this);
            mProbeSent = true;
            return;
        case KOLPSSLClient::Event_Disconnected:
            mRequest = nullptr;
            mStep = Start;
            // A link that came up and took the request but closed without a reply counts as a NAS;
            // one that dropped before the request was sent fails the probe.
            if (mProbeSent) {
                setServerType(enumString("ServerType", kNas));
                finishTask(TASK_STATUS_COMPLETED);
            } else {
                finishTask(TASK_STATUS_FAILED);
            }
            return;
        case KOLPSSLClient::Event_Failed:
            // Nothing answered: a lost network must not turn a portal agent into a NAS one.
            mStep = Start;
            finishTask(TASK_STATUS_FAILED);
            return;
        default:
            return;
    }
}

void ServerType::rcvResponse(const AAPIRequest*, const AAPIResponse&, const std::string& body) {
    mRequest = nullptr;
    if (!probing()) return;
    mStep = Start;
    // The search is case-sensitive and tries "NAS" first, so a body holding both words yields a
    // NAS, and one with neither fails the probe.
    if (body.find("NAS") != std::string::npos) {
        setServerType(enumString("ServerType", kNas));
        finishTask(TASK_STATUS_COMPLETED);
    } else if (body.find("portal") != std::string::npos) {
        setServerType(enumString("ServerType", kPortal));
        finishTask(TASK_STATUS_COMPLETED);
    } else {
        mTaskMessage = "This portal doesn't support Cloud Agents";
        finishTask(TASK_STATUS_FAILED);
    }
    // The client is still delivering this response, so its stop waits for the dispatcher. The task
    // has ended by then, and clientUpdate() ignores the resulting disconnect.
    mDispatcher->execLater(this);
}

void ServerType::operator()() {
    mRequest = nullptr;
    if (mClient) mClient->stop();
}
