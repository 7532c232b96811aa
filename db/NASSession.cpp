/*
 * Serves one client's reads, changes and commands against the database, checking the session's
 * permission before passing work to the DB object. The first change opens a transaction that later
 * reads and changes share, and it stays open until commit or rollback; nothing here commits by
 * itself. Commands of type "db" are carried out here by name, while "user-defined" ones go to the
 * listener found through the schema. A listener that answers later is tied to the client by a
 * wrapper, which starts as the session's spare and moves to the ongoing list once the listener
 * returns a running command.
 */
#include "db/NASSession.h"

#include "common/Dlog.h"
#include "common/Paths.h"
#include "common/ScopedFd.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBExceptions.h"
#include "db/DBTransaction.h"
#include "db/DataSetCompare.h"
#include "db/Schema.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// The closing slash matters: "/defaults/X" matches, while "/defaults" alone or "/defaultsX" does
// not.
const char* const kDefaultsPrefix = "/defaults/";
// Imported configurations are small; a bigger body is refused unread.
const size_t kMaxImportSize = 16 * 1024 * 1024;

// Starts at 1 so that 0 can stand for "no session" in mCreatedWebSession; findLive(0) then finds
// nothing.
std::atomic<unsigned long long> gNextSerial{1};
// Guards gLive only, not the sessions it points to.
std::mutex gLiveLock;
// Holds plain pointers and owns none of them: the constructor enters a session and the destructor
// takes it out.
std::map<unsigned long long, NASSession*> gLive;

bool isNull(const DataSet& ds) { return ds == DataSet::NullDataSet; }

std::string joinPath(const std::string& path, const std::string& element) {
    return path + "/" + element;
}

// Reads errno, so it must be called before any other call that could change it.
std::string systemError(const std::string& what) { return what + ": " + strerror(errno); }

// A bare name of a regular file in the upload folder, read without
// following links.
std::string readUploaded(const std::string& name) {
    // Any ".." is refused, even inside a name such as "a..b", so the path built below stays
    // directly in the upload folder.
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos || name == ".")
        throw Exception("Invalid import file name: " + name);
    const std::string path = Paths::get(PathId::UploadDir) + "/" + name;
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the
    // regular-file test below then refuses it. O_NOFOLLOW makes the open fail when the name itself
    // is a symbolic link.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw Exception(systemError("Can't open the uploaded file " + name));
    struct stat st;
    // The type and size are taken from the open descriptor rather than the path, so they describe
    // the very file that is read.
    if (::fstat(fd.get(), &st) != 0) throw Exception(systemError("Can't read " + name));
    if (!S_ISREG(st.st_mode)) throw Exception("The uploaded file " + name + " is not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > kMaxImportSize)
        throw Exception("The uploaded file " + name + " is too large");
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Exception(systemError("Can't read " + name));
        }
        if (got == 0) break;
        // The limit is tested again after each block because the file may grow after fstat.
        // Exactly 16777216 bytes still pass; one more is refused.
        content.append(buffer, static_cast<size_t>(got));
        if (content.size() > kMaxImportSize)
            throw Exception("The uploaded file " + name + " is too large");
    }
    return content;
}

// Writes content to a new private file in the upload folder; its name.
std::string writePrivate(const std::string& content) {
    std::string name = Paths::get(PathId::UploadDir) + "/.import-XXXXXX";
    // mkstemp overwrites the X characters in place, so it needs a writable, null-terminated
    // buffer. It creates the file anew, readable and writable by its owner only.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    ScopedFd fd(::mkstemp(buffer.data()));
    if (fd.get() < 0) throw Exception(systemError("Can't store the configuration to import"));
    name = buffer.data();
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd.get(), content.data() + done, content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // The message is built before unlink, which could overwrite errno.
            const std::string error = systemError("Can't store the configuration to import");
            ::unlink(name.c_str());
            throw Exception(error);
        }
        // A write may take only part of the data; the next round continues at the offset reached.
        done += static_cast<size_t>(wrote);
    }
    return name;
}

}  // namespace

const char* const NASSession::kPermissionDenied =
    "You do not have sufficient permissions to perform this operation";

// ------------------------------------------------------- SessOngoingCommand

NASSession::SessOngoingCommand::SessOngoingCommand(NASSession* session)
    : mRealCmd(nullptr), mRealResponse(nullptr), mSession(session), mDying(false) {}

// Both pointers are cleared before anyone is called, so a listener that reports back from within
// abortCommand finds nothing to forward and the client hears cmdAborted just once. mDying stops
// finish from deleting the object a second time.
NASSession::SessOngoingCommand::~SessOngoingCommand() {
    mDying = true;
    OngoingCommandIface* command = mRealCmd;
    CmdResponseIface* response = mRealResponse;
    mRealCmd = nullptr;
    mRealResponse = nullptr;
    if (command) command->abortCommand();
    if (response) response->cmdAborted();
}

// With both pointers null the wrapper ignores further answers, and as the spare it can be used
// again.
void NASSession::SessOngoingCommand::reset() {
    mRealCmd = nullptr;
    mRealResponse = nullptr;
}

// May delete this object, so it has to be the last step of its callers.
void NASSession::SessOngoingCommand::finish() {
    if (mDying) return;
    mSession->removeOngoingCommand(this);
}

// The response is copied out and the wrapper reset before the client is called, so another answer
// arriving during that call is dropped.
void NASSession::SessOngoingCommand::cmdComplete(DataSet answer) {
    CmdResponseIface* response = mRealResponse;
    // A second answer, or one after an abort, reaches nobody.
    if (!response && !mRealCmd) return;
    reset();
    if (response) response->cmdComplete(answer);
    finish();
}

// Follows the same order as cmdComplete: copy, reset, tell the client, finish.
void NASSession::SessOngoingCommand::cmdError(int code, const std::string& text) {
    CmdResponseIface* response = mRealResponse;
    if (!response && !mRealCmd) return;
    reset();
    if (response) response->cmdError(code, text);
    finish();
}

// Reached when the listener ends the command itself; the client is told, unlike in abortCommand.
void NASSession::SessOngoingCommand::cmdAborted() {
    CmdResponseIface* response = mRealResponse;
    if (!response && !mRealCmd) return;
    reset();
    if (response) response->cmdAborted();
    finish();
}

// The abort comes from the client's side, so its response gets no message: reset forgets it first,
// and a cmdAborted the listener sends in return is ignored.
void NASSession::SessOngoingCommand::abortCommand() {
    OngoingCommandIface* command = mRealCmd;
    reset();
    if (command) command->abortCommand();
    finish();
}

// Gives 0 once the command has been answered or aborted, and while the wrapper is still the spare.
int NASSession::SessOngoingCommand::getTimeout() { return mRealCmd ? mRealCmd->getTimeout() : 0; }

// ------------------------------------------------------- Creation, identity

NASSession* NASSession::generateSession(DB* db, const SessionPeer& peer, const std::string& user,
                                        tUserPermission permission, const std::string& sourceName,
                                        const std::string& secondText, tUserLocation location,
                                        SessionFlags flags) {
    // The caller owns the returned session and must delete it.
    return new NASSession(db, peer, user, permission, enumOrdinal("SessionSource", sourceName),
                          secondText, location, flags);
}

NASSession::NASSession(DB* db, const SessionPeer& peer, const std::string& user,
                       tUserPermission permission, E_SessionSource source,
                       const std::string& secondText, tUserLocation location, SessionFlags flags)
    : mDB(db),
      mPeer(peer),
      mPermission(permission),
      mAdmin(flags.admin),
      mSource(source),
      mUser(user),
      mSecondText(secondText),
      mSpare(nullptr),
      mDestroying(false),
      mTracker(nullptr),
      mFlagC(flags.flagC),
      mFlagD(flags.flagD),
      mCreatedWebSession(0),
      mSuperseded(false),
      mLocation(location),
      mFlagB(flags.flagB),
      mSerial(gNextSerial++),
      mExecMultiDepth(0) {
    // Without an identified peer, a requested permission of 0 or 1 becomes 2 and the admin mark is
    // dropped. The permission asked for is logged before it is overwritten.
    if (!peer.identified() && (mPermission < PERM_DEFAULTS_ONLY || mAdmin)) {
        DlogFunc(DLOG_WARNING,
                 "NASSession: a session for the unidentified user \"%s\" gets the defaults-only "
                 "permission instead of %d\n",
                 user.c_str(), permission);
        mPermission = PERM_DEFAULTS_ONLY;
        mAdmin = false;
    }
    // Entered last, when the permission is settled, so findLive never returns a half-built
    // session.
    std::lock_guard<std::mutex> lock(gLiveLock);
    gLive[mSerial] = this;
}

NASSession::~NASSession() {
    {
        // Taken out of the map first, so the callbacks triggered below can no longer find this
        // session by its serial.
        std::lock_guard<std::mutex> lock(gLiveLock);
        gLive.erase(mSerial);
    }
    mTransaction.reset();
    mDestroying = true;
    // Each wrapper leaves the list before it is deleted, so the loop goes on correctly even if a
    // callback looks at the list. Deleting it aborts the listener's command and tells the waiting
    // client.
    while (!mOngoing.empty()) {
        SessOngoingCommand* command = mOngoing.front();
        mOngoing.pop_front();
        delete command;
    }
    delete mSpare;
    mSpare = nullptr;
    if (mTracker) {
        // A destructor must not let an exception escape, as that would end the process, so one
        // from the tracker is only logged.
        try {
            mTracker->onSessionEnd(this);
        } catch (const Exception& e) {
            DlogFunc(DLOG_DEBUG, "BUG: exception in session destructor %s\n",
                     e.getFullText().c_str());
        }
    }
    // Drops the names and pointers only; the Store objects themselves are not deleted here.
    mStores.clear();
    if (NASSession* web = findLive(mCreatedWebSession)) web->setSuperseded(true);
}

// The lock covers the lookup, not the use of the result: the pointer is good only until its owner
// deletes the session. Keep the serial, not the pointer, and look it up again.
NASSession* NASSession::findLive(unsigned long long serial) {
    std::lock_guard<std::mutex> lock(gLiveLock);
    auto found = gLive.find(serial);
    return found == gLive.end() ? nullptr : found->second;
}

bool NASSession::isLive(unsigned long long serial) { return findLive(serial) != nullptr; }

std::string NASSession::getId(bool hashed) const {
    if (!hashed) return mSessionId;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(mSessionId.data()), mSessionId.size(), digest);
    // Eight digest bytes give 16 hex digits, plus one place for the terminating null.
    char text[17];
    snprintf(text, sizeof(text), "%02x%02x%02x%02x%02x%02x%02x%02x", digest[0], digest[1],
             digest[2], digest[3], digest[4], digest[5], digest[6], digest[7]);
    return text;
}

bool NASSession::isAdminSessionSource(E_SessionSource source) {
    // The mask 0xA009 has bits 0, 3, 13 and 15 set, so those four ordinals count as admin sources:
    // 3 gives 0xA009 >> 3 = 0x1401, whose lowest bit is 1, while 1 gives 0x5004 and false. The
    // range test comes first because shifting by a negative or too large count is undefined.
    return source >= 0 && source <= 15 && ((0xA009u >> source) & 1u) != 0;
}

// The tracker is not owned and must outlive the session, whose destructor calls it. Passing null
// ends tracking and empties the text.
void NASSession::enableTracking(SessionTracker* tracker) {
    mTracker = tracker;
    mTrackingText = tracker ? tracker->onSessionStart(this) : std::string();
}

// Names are unique; a duplicate throws and leaves the first entry in place.
void NASSession::addStore(const std::string& name, Store* store) {
    for (const auto& entry : mStores)
        if (entry.first == name) throw Exception("BUG: session store " + name + " already exists");
    mStores.emplace_back(name, store);
}

// Gives null for an unknown name.
NASSession::Store* NASSession::getStore(const std::string& name) const {
    for (const auto& entry : mStores)
        if (entry.first == name) return entry.second;
    return nullptr;
}

void NASSession::setCreatedWebSession(NASSession* session) {
    // The previous web session is looked up by serial because it may already be gone. Setting the
    // same session again does not mark it superseded.
    if (NASSession* previous = findLive(mCreatedWebSession))
        if (previous != session) previous->setSuperseded(true);
    mCreatedWebSession = session ? session->getSerial() : 0;
}

// ------------------------------------------------------------- Permissions

void NASSession::refuse() {
    // Kept in mError as well, so getError still gives the reason after the exception has been
    // caught.
    mError = kPermissionDenied;
    throw Exception(mError);
}

void NASSession::requireFull() {
    if (mPermission != PERM_FULL) refuse();
}

// Restricts only defaults-only sessions; permissions 0 and 1 may read any path.
void NASSession::requireRead(const std::string& path) {
    if (mPermission == PERM_DEFAULTS_ONLY && !StringUtils::startsWith(path, kDefaultsPrefix))
        refuse();
}

// Stricter than requireRead: a defaults-only session is refused whatever the path, even below
// /defaults/.
void NASSession::requireQuery() {
    if (mPermission == PERM_DEFAULTS_ONLY) refuse();
}

// Public commands run for everyone, reading ones need permission 0 or 1, changing ones need 0. It
// returns false instead of throwing, and an unknown type is logged and denied.
bool NASSession::actionAllowed(int permType) {
    switch (permType) {
        case CMD_PERM_PUBLIC:
            return true;
        case CMD_PERM_READ:
            if (mPermission != PERM_DEFAULTS_ONLY) return true;
            break;
        case CMD_PERM_CHANGE:
            if (mPermission == PERM_FULL) return true;
            break;
        default:
            DlogFunc(DLOG_ERROR, "Assertion: \"%s\" failed on %s:%d %s\n", "0", "NASSession", 249,
                     "actionAllowed");
            stack_trace();
            return false;
    }
    mError = kPermissionDenied;
    return false;
}

// ------------------------------------------------------------- Data

DataSet NASSession::get(const std::string& path) {
    requireRead(path);
    // The open transaction, or null when there is none, goes along with the read.
    DataSet answer = mDB->get(path, mTransaction.get(), true, true);
    if (readsStoredProxyPassword()) revealProxyPassword(path, answer);
    return answer;
}

// The tray reaches the portal's pages through the proxy, so it needs the
// proxy password: a full-permission session of a local account on the
// local socket gets its stored (obscured) form; every other session keeps
// the mask.
bool NASSession::readsStoredProxyPassword() const {
    // All three conditions must hold: the kind of peer, full permission and the source named
    // "local".
    return mPeer.kind == SessionPeer::LOCAL_USER && mPermission == PERM_FULL &&
           mSource == enumOrdinal("SessionSource", "local");
}

// Acts only if the path is the password itself or one of its parents. For "/config/network" the
// next character of kPasswordPath is '/', so the relative path is "proxy/password"; "/config/net"
// is followed by 'w' and is left alone.
void NASSession::revealProxyPassword(const std::string& path, DataSet& answer) {
    static const std::string kPasswordPath = "/config/network/proxy/password";
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base != kPasswordPath &&
        (kPasswordPath.compare(0, base.size(), base) != 0 || kPasswordPath[base.size()] != '/'))
        return;
    DataSet stored;
    try {
        stored = mDB->get(kPasswordPath, mTransaction.get(), false, false);
    } catch (const Exception&) {
        // If the stored value can't be read, the answer simply stays as get produced it.
        return;
    }
    if (stored == DataSet::NullDataSet) return;
    if (base == kPasswordPath) {
        answer = stored;
        return;
    }
    const std::string relative = kPasswordPath.substr(base.size() + 1);
    // Replaces a value the answer already has; it never adds a password element that was absent.
    if (answer.getPathNoThrow(relative) != DataSet::NullDataSet) answer.set(relative.c_str(), stored);
}

DataSet NASSession::query(const std::string& path, const std::string& filter) {
    requireQuery();
    DataSet answer = mDB->query(path, filter, mTransaction.get());
    // The query result is masked here, as a separate step after the query.
    mDB->filterPasswords(path, answer);
    return answer;
}

DataSet NASSession::querySingle(const std::string& path, const std::string& filter) {
    requireQuery();
    DataSet answer = mDB->querySingle(path, filter, mTransaction.get());
    mDB->filterPasswords(path, answer);
    return answer;
}

void NASSession::openTransaction() {
    // Calling again keeps the running transaction and its changes. mError is cleared only when a
    // new one starts.
    if (mTransaction) return;
    mTransaction = mDB->startTransaction(mUser);
    // The transaction points back to this session, so it must not outlive it; the destructor drops
    // it early.
    mTransaction->session = this;
    mError.clear();
}

std::string NASSession::set(const std::string& path, DataSet data) {
    requireFull();
    openTransaction();
    return mDB->set(path, data, mTransaction.get(), true, true);
}

std::string NASSession::add(const std::string& path, DataSet data) {
    requireFull();
    // "-1" names no stored element: a mask in a new element has nothing to
    // keep and is refused rather than stored as the secret.
    mDB->verifyPasswords(path + "/-1", data);
    // Opened only after the password check, so a refused element does not leave a new, empty
    // transaction behind.
    openTransaction();
    return mDB->add(path, data, mTransaction.get(), -1);
}

DataSet NASSession::remove(const std::string& path) {
    requireFull();
    openTransaction();
    return mDB->remove(path, mTransaction.get());
}

// Tries the value without a transaction. A path of two parts such as "/defaults/X" is checked
// against the type X, any other as a set at that path. DBExceptions become the returned answer,
// while other exceptions pass through to the caller.
DataSet NASSession::validate(const std::string& path, DataSet data) {
    requireQuery();
    try {
        std::vector<std::string> tokens;
        StringUtils::tokenize(path, tokens, "/");
        if (tokens.size() == 2 && tokens[0] == "defaults")
            return DataSet(mDB->validateType(tokens[1], data));
        // Works on a copy so that the trial set leaves the caller's data as it was.
        DataSet copy = isNull(data) ? data : data.clone();
        return DataSet(mDB->set(path, copy, nullptr, false, false).c_str());
    } catch (const DBExceptions& errors) {
        return errors.toDataSet();
    }
}

// Needs no permission; the check comes with each change and again in commit.
void NASSession::startTransaction() { openTransaction(); }

// Without an open transaction there is nothing to do and the result is true. A lack of permission
// returns false and leaves the transaction open, whereas a commit that the database rejects
// discards it, so the changes have to be made again.
bool NASSession::commit() {
    if (!mTransaction) return true;
    if (mPermission != PERM_FULL) {
        mError = kPermissionDenied;
        return false;
    }
    if (mDB->commit(mTransaction.get())) {
        mTransaction.reset();
        return true;
    }
    // Copied out first, because the reset destroys the transaction that holds the text.
    mError = mTransaction->error;
    mTransaction.reset();
    return false;
}

void NASSession::rollback() {
    mTransaction.reset();
}

// ------------------------------------------------------------- Commands

void NASSession::parseExecCommand(DataSet command, std::string& name, DataSet& param,
                                  std::string& type) {
    name = command.getAttribute("name").value("");
    DataSet typeValue = command.getAttributeNoThrow("type");
    // A command without a type counts as user-defined.
    type = isNull(typeValue) ? "user-defined" : typeValue.value("");
    param = command.getAttributeNoThrow("param");
}

DataSet NASSession::generateCmdDS(const std::string& name, DataSet param, int cmdType) {
    DataSet command(DataSet::OBJ);
    // Only 1 makes a user-defined command; every other value gives "db".
    command.setAttribute("type", DataSet(cmdType == 1 ? "user-defined" : "db"));
    command.setAttribute("name", DataSet(name.c_str()));
    if (!isNull(param)) command.setAttribute("param", param.clone());
    return command;
}

// Looks at the name alone, not at the command's type.
int NASSession::getResponseType(DataSet command) {
    DataSet name = command.getAttributeNoThrow("name");
    return !isNull(name) && std::string(name.value("")) == "exportToExcel" ? 4 : 0;
}

// Waits for the result: the null response passed below makes doExecUserCommand use the listener's
// direct call.
DataSet NASSession::execute(const std::string& path, DataSet command) {
    std::string name, type;
    DataSet param;
    parseExecCommand(command, name, param, type);
    if (type != "user-defined") return executePredefined(path, name, param, type);
    DataSet answer;
    OngoingCommandIface* ongoing = nullptr;
    doExecUserCommand(path, name, isNull(param) ? nullptr : &param, nullptr, answer, ongoing);
    return answer;
}

OngoingCommandIface* NASSession::executeOngoing(const std::string& path, DataSet command,
                                                CmdResponseIface* response) {
    std::string name, type;
    DataSet param;
    parseExecCommand(command, name, param, type);
    if (gDLevel & DBG_AAPI)
        DlogFunc(DLOG_DEBUG, "%s:%d %s %s\n", "NASSession", 427, "executeOngoing",
                 (path + " " + name).c_str());
    if (type != "user-defined") {
        // A "db" command finishes at once, so its answer goes to the response before this method
        // returns, and the null result means there is nothing to abort. The response must not be
        // null here.
        DataSet answer = executePredefined(path, name, param, type);
        response->cmdComplete(isNull(answer) ? answer : answer.clone());
        return nullptr;
    }
    DataSet answer;
    OngoingCommandIface* ongoing = nullptr;
    doExecUserCommand(path, name, isNull(param) ? nullptr : &param, response, answer, ongoing);
    return ongoing;
}

void NASSession::doExecUserCommand(const std::string& path, const std::string& name,
                                   DataSet* param, CmdResponseIface* response, DataSet& answer,
                                   OngoingCommandIface*& ongoingCommand) {
    eCmdPermType permType = CMD_PERM_PUBLIC;
    CommandListener* listener = nullptr;
    std::string className;
    mDB->getExecParams(path, name, param, permType, listener, className);
    // Checked after the schema lookup, which supplies the permission type, and before the listener
    // is called.
    if (!actionAllowed(permType)) throw Exception(mError);
    ongoingCommand = nullptr;
    if (!response) {
        answer = listener->execute(className, name, path, param, this);
        return;
    }
    SessOngoingCommand* command = getOngoingCmd();
    // Set before the listener starts, so an answer given during that call already reaches the
    // client.
    command->setRealReponse(response);
    OngoingCommandIface* real = nullptr;
    try {
        real = listener->executeOngoing(className, name, path, param, command, this);
    } catch (...) {
        // The spare will serve the next command, so it must not keep this client's response.
        command->reset();
        throw;
    }
    // No running command was returned, so the wrapper stays the spare and is not listed.
    if (!real) return;
    command->setRealCmd(real);
    saveOngoingCommand(command);
    ongoingCommand = command;
}

DataSet NASSession::executePredefined(const std::string& path, const std::string& name,
                                      DataSet param, const std::string& type) {
    if (type != "db") throw Exception("Unknown command type" + type);
    if (isNull(param)) throw Exception("DB command requires a parameter");
    if (name == "add") return DataSet(add(path, param).c_str());
    if (name == "remove-multi") {
        // Checked before the loop so that an empty list is refused too. All removals share one
        // transaction; if one throws, the earlier ones stay in it until commit or rollback.
        requireFull();
        DataSet answer(DataSet::LIST);
        for (DataSet::Iterator it = param.begin(); !it.atEnd(); ++it) {
            DataSet removed = remove(joinPath(path, (*it).value("")));
            if (!isNull(removed)) answer.add(removed);
        }
        return answer;
    }
    if (name == "get-multi") {
        DataSet answer(DataSet::OBJ);
        for (DataSet::Iterator it = param.begin(); !it.atEnd(); ++it) {
            const std::string key = joinPath(path, (*it).value(""));
            // Goes through get, so each path gets its own permission check and masking. The path
            // itself becomes the key in the answer.
            answer.set(key.c_str(), get(key));
        }
        return answer;
    }
    if (name == "join-by-primarykey") {
        requireQuery();
        std::vector<std::pair<std::string, DataSet>> lists;
        for (DataSet::Iterator it = param.begin(); !it.atEnd(); ++it) {
            const std::string itemName = (*it).getAttribute("name").value("");
            const std::string itemPath = joinPath(path, (*it).getAttribute("path").value(""));
            if (gDLevel & DBG_AAPI)
                DlogFunc(DLOG_DEBUG, "%s:%d %s %s\n", "NASSession", 360, "executePredefined",
                         (itemName + " " + itemPath).c_str());
            lists.emplace_back(itemName, get(itemPath));
        }
        return joinListsByPrimaryKey(lists);
    }
    if (name == "exec-multi") {
        // The depth counts exec-multi commands now running in this session: four may be nested,
        // and the fifth finds 4 >= 4 and throws.
        if (mExecMultiDepth >= kMaxExecMultiDepth)
            throw Exception("exec-multi commands nest deeper than " +
                            StringUtils::i2s(kMaxExecMultiDepth) + " levels");
        // Counts down in its destructor, so the depth is right again even when an item throws.
        struct Depth {
            explicit Depth(int& depth) : mDepth(depth) { ++mDepth; }
            ~Depth() { --mDepth; }
            int& mDepth;
        } depth(mExecMultiDepth);
        DataSet answer(DataSet::OBJ);
        for (DataSet::Iterator it = param.begin(); !it.atEnd(); ++it) {
            DataSet item = *it;
            const std::string itemPath = joinPath(path, item.getAttribute("path").value(""));
            // Each item is a full command that runs through execute with its own checks. The first
            // exception ends the whole batch and its collected answers are lost.
            DataSet result = execute(itemPath, item.getAttribute("command"));
            answer.setAttribute(item.getAttribute("name").value(""), result);
        }
        return answer;
    }
    if (name == "query") {
        requireQuery();
        // Validated on a copy, which leaves the caller's parameter alone. Key "name" and value "x"
        // then give the filter "name=x".
        DataSet filter = param.clone();
        mDB->validateType("DBQueryParam", filter);
        return query(path, std::string(filter.getAttribute("key").value("")) + "=" +
                               filter.getAttribute("value").value(""));
    }
    if (name == "query2") {
        requireQuery();
        bool more = false;
        DataSet answer = mDB->advancedQuery(path, param.clone(), more, mTransaction.get());
        // This branch calls the database directly instead of the query method, so it has to do its
        // own masking.
        mDB->filterPasswords(path, answer);
        return answer;
    }
    if (name == "import") return runImport(param);
    if (name == "validate") return validate(path, param);
    if (name == "exportToExcel") return exportCSV(path, param);
    throw DBException("Unknown DB command " + name, DBEX_GENERAL, "", name, "command");
}

// Takes "content" in preference to "file" when both are present. The import reads a private copy,
// and that copy is unlinked whether the import succeeds or throws.
DataSet NASSession::runImport(DataSet param) {
    requireFull();
    std::string content;
    if (param.isType(DataSet::OBJ) && param.isExist("content"))
        content = param.getAttribute("content").value("");
    else if (param.isType(DataSet::OBJ) && param.isExist("file"))
        content = readUploaded(param.getAttribute("file").value(""));
    else
        throw Exception("Import needs the configuration as \"content\" or an uploaded \"file\"");
    // Limits the inline content; an uploaded file has already been measured while it was read.
    if (content.size() > kMaxImportSize) throw Exception("The configuration to import is too large");
    const std::string file = writePrivate(content);
    DataSet answer;
    try {
        answer = mDB->import(file, mUser);
    } catch (...) {
        ::unlink(file.c_str());
        throw;
    }
    // A failed removal is only logged, because the import itself has already succeeded.
    if (::unlink(file.c_str()) != 0)
        DlogFunc(DLOG_ERROR, "NASSession: can't remove %s: %s\n", file.c_str(), strerror(errno));
    return answer;
}

DataSet NASSession::exportCSV(const std::string& path, DataSet param) {
    requireRead(path);
    // Without a parameter no column lists are passed at all; with one, both are passed, though
    // they stay empty if "include" is absent.
    if (isNull(param)) return DataSet(mDB->exportCSV(path, nullptr, nullptr).c_str());
    std::vector<std::string> titles, fields;
    DataSet include = param.isType(DataSet::OBJ) ? param.getAttributeNoThrow("include")
                                                  : DataSet::NullDataSet;
    if (!isNull(include)) {
        for (DataSet::Iterator it = include.begin(); !it.atEnd(); ++it) {
            DataSet title = (*it).getAttributeNoThrow("displayName");
            DataSet field = (*it).getAttributeNoThrow("field");
            // Titles and fields are matched by position, so a missing entry is filled with an
            // empty string to keep both lists the same length.
            titles.push_back(isNull(title) ? "" : title.value(""));
            fields.push_back(isNull(field) ? "" : field.value(""));
        }
    }
    return DataSet(mDB->exportCSV(path, &titles, &fields).c_str());
}

// ------------------------------------------------------- Ongoing commands

NASSession::SessOngoingCommand* NASSession::getOngoingCmd() {
    if (!mSpare) mSpare = new SessOngoingCommand(this);
    return mSpare;
}

void NASSession::saveOngoingCommand(SessOngoingCommand* command) {
    mOngoing.push_back(command);
    // The wrapper now belongs to the list, so the next command gets a new one instead of
    // overwriting this one.
    if (command == mSpare) mSpare = nullptr;
}

void NASSession::removeOngoingCommand(SessOngoingCommand* command) {
    // A listener that answers inside its executeOngoing call gets here while the wrapper is still
    // the spare. It must survive, since doExecUserCommand goes on using it.
    if (command == mSpare) return;
    for (auto it = mOngoing.begin(); it != mOngoing.end(); ++it) {
        if (*it != command) continue;
        mOngoing.erase(it);
        // The object usually called this itself through finish, so nothing may touch it
        // afterwards.
        delete command;
        return;
    }
    DlogFunc(DLOG_ERROR, "NASSession::removeOngoingCommand: Command not found\n");
}

// Deleting a wrapper aborts its command and tells its client. The spare is kept for later
// commands.
void NASSession::cancelOngoingCommands() {
    while (!mOngoing.empty()) {
        SessOngoingCommand* command = mOngoing.front();
        mOngoing.pop_front();
        delete command;
    }
}
