// Path listeners, notification, migration and commands of the database.
#include "common/Dlog.h"
#include "db/DB.h"
#include "db/DBListener.h"
#include "db/DBTransaction.h"
#include "db/Field.h"
#include "db/Method.h"
#include "db/PrefixKeyLookup.h"
#include "db/SchemaClass.h"

#include <memory>

// ------------------------------------------------------------ Path listeners

void DB::registerListener(const std::string& path, DBListener& listener, bool isPubSubListener) {
    // Ordinary listeners must register before the database is ready; PubSub listeners may come at
    // any time.
    ZV_ASSERT(isPubSubListener || !mReady);
    const char* kind = isPubSubListener ? "PubSub" : "";
    try {
        bool isElement = false;
        getFieldFromPath(path, isElement);
    } catch (const Exception& e) {
        // A path unknown to the schema is logged and the registration dropped; the caller gets no
        // sign of it.
        DlogFunc(DLOG_ERROR, "%s Listener %s tried to register on path %s - %s\n", kind,
                 listener.name(), path.c_str(), e.getFullText().c_str());
        return;
    }
    // The mutex guards the PubSub list. The ordinary list has no lock and relies on being used on
    // the main thread, which is asserted here.
    std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
    if (isPubSubListener)
        lock.lock();
    else
        ZV_ASSERT(onMainThread());
    std::vector<RegListener>& list = isPubSubListener ? mPubSubListeners : mListeners;
    for (const RegListener& reg : list) {
        // The same listener may register on several paths, but once per path; a second entry would
        // have it called twice for one change.
        if (reg.listener == &listener && reg.path == path) {
            DlogFunc(DLOG_ERROR, "%s Listener %s tried to register on path %s and it is already registered\n",
                     kind, listener.name(), path.c_str());
            return;
        }
    }
    // Keeps longer paths ahead of their parents: the new entry goes before the first one whose
    // path is a shorter prefix of it, or to the end. With "/config/a" and "/config" in the list,
    // "/config/net" lands between them. Listeners on inner paths are therefore notified before
    // those on the paths around them. Equal paths do not count as prefixes, so they keep their
    // order of registration.
    auto at = list.begin();
    for (; at != list.end(); ++at)
        if (at->path.size() < path.size() && path.compare(0, at->path.size(), at->path) == 0) break;
    list.insert(at, RegListener{path, &listener, false});
}

// Removes the one entry with exactly this listener and path; when there is none, nothing happens.
void DB::unregisterListener(const std::string& path, DBListener& listener, bool isPubSubListener) {
    std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
    if (isPubSubListener) lock.lock();
    std::vector<RegListener>& list = isPubSubListener ? mPubSubListeners : mListeners;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->listener == &listener && it->path == path) {
            list.erase(it);
            return;
        }
    }
}

// Drops all paths of the listener, but from one of the two lists only.
void DB::unregisterListener(DBListener& listener, bool isPubSubListener) {
    std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
    if (isPubSubListener) lock.lock();
    std::vector<RegListener>& list = isPubSubListener ? mPubSubListeners : mListeners;
    // Erasing shifts the later entries, so the loop goes on from the iterator that erase returns.
    for (auto it = list.begin(); it != list.end();)
        it = it->listener == &listener ? list.erase(it) : it + 1;
}

void DB::unregisterListenerAll(DBListener& listener) {
    auto drop = [&listener](std::vector<RegListener>& list) {
        for (auto it = list.begin(); it != list.end();) {
            if (it->listener != &listener) {
                ++it;
                continue;
            }
            DlogFunc(DLOG_DEBUG, "%s: removed %s\n", "unregisterListenerAll", it->path.c_str());
            it = list.erase(it);
        }
    };
    // The ordinary list is handled before the mutex is taken, as the mutex covers just the PubSub
    // list.
    drop(mListeners);
    std::lock_guard<std::mutex> lock(mMutex);
    drop(mPubSubListeners);
}

// Canonizes and stores the configuration first, then applies the stored values to the ordinary
// listeners, so that apply sees completed data. With mTolerateNotifyErrors set, a failure to
// canonize or store does not stop the listeners from being notified.
void DB::notifyAllListeners(bool all) {
    ZV_ASSERT(onMainThread());
    std::unique_ptr<DBTransaction> t(new DBTransaction(all, "", false));
    try {
        canonizeAll(t.get(), nullptr);
    } catch (const Exception&) {
        if (!mTolerateNotifyErrors) throw;
    }
    try {
        saveAndFlush(t.get(), true);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "notifyAllListeners: storing the canonized configuration failed: %s\n",
                 e.getFullText().c_str());
        if (!mTolerateNotifyErrors) throw;
    }
    // Walks by index and checks the size on each round, because a listener's apply may lead to
    // registrations being removed.
    for (size_t i = 0; i < mListeners.size(); ++i) {
        RegListener& reg = mListeners[i];
        // The first notification of a registration runs in a transaction created with true, later
        // ones with false. The flag is set before the call, so an apply that throws still counts
        // as the first.
        const bool first = !reg.applied;
        reg.applied = true;
        DBTransaction applyTx(first, "", false);
        // Read without a transaction, so the listener gets what the engines hold now, including
        // what was just stored.
        DataSet data = get(reg.path, nullptr, true, false);
        applyChangeToListener(reg.listener, &applyTx, reg.path, data, false);
    }
    if (all) mRefHandler.initRefHandler(t.get());
}

// One transaction spans all the listeners: a listener reads its data through it, together with the
// changes made by those before it, and everything is stored once at the end.
void DB::migrateListeners(unsigned long long fromVersion, unsigned long long toVersion) {
    ZV_ASSERT(onMainThread());
    std::unique_ptr<DBTransaction> t(new DBTransaction(false, "", false));
    for (size_t i = 0; i < mListeners.size(); ++i) {
        // A copy of the entry, so that it stays valid if migrate changes the list.
        RegListener reg = mListeners[i];
        // Paths of the other engines, such as "/status", are skipped.
        if (reg.path.compare(0, 7, "/config") != 0) continue;
        DataSet data;
        try {
            // When the read fails, data stays default-constructed and migrate is still called, so
            // implementations must cope with such a value.
            data = get(reg.path, t.get(), true, false);
        } catch (const DBException& e) {
            DlogFunc(DLOG_WARNING, "%s: Unable to get data from path: %s - %s\n", "migrateListeners",
                     reg.path.c_str(), e.getFullText().c_str());
        }
        try {
            reg.listener->migrate(this, t.get(), reg.path, data, fromVersion, toVersion);
        } catch (const Exception& e) {
            // One failing migration does not stop the others. Nothing is undone here, so the
            // changes it made before throwing are not taken back.
            DlogFunc(DLOG_ERROR, "BUG: Unexpected exception in migrate by listener %s, path: %s Message: %s\n",
                     reg.listener->name(), reg.path.c_str(), e.getFullText().c_str());
        }
    }
    saveAndFlush(t.get(), false);
}

// ------------------------------------------------------------------ Commands

void DB::registerCommandListener(const std::string& className, const std::string& command,
                                 CommandListener* listener, eCmdPermType permType,
                                 const std::string& pathPrefix) {
    mSchema->getClass(className)->getMethod(command);
    // For class "Disk", command "format" and prefix "/status/disks" the key is
    // "Disk.format:/status/disks". getExecParams builds its key the same way with the full path,
    // so the two formats must stay alike.
    const std::string key = className + "." + command + ":" + pathPrefix;
    DataLock::Exclusive lock(mDataLock);
    // The lookup also matches keys that differ in the length of their path. Overlapping prefixes
    // are refused because a path below both would have two candidates.
    auto existing = findPrefixEquivalent(mCmdListeners, key);
    if (existing != mCmdListeners.end())
        throw DBException(("Another command listener already registered on " + existing->first).c_str());
    mCmdListeners.emplace(key, CmdListenerReg{listener, permType});
}

void DB::unregisterCommandListener(const std::string& className, const std::string& command,
                                   const std::string& pathPrefix) {
    const std::string key = className + "." + command + ":" + pathPrefix;
    DataLock::Exclusive lock(mDataLock);
    auto found = findPrefixEquivalent(mCmdListeners, key);
    // A prefix match is not enough here: without the exact comparison, a call with another prefix
    // would remove someone else's registration.
    if (found == mCmdListeners.end() || found->first != key)
        throw DBException(("No command listener is registered on " + key).c_str());
    mCmdListeners.erase(found);
}

// Finds who handles a command on a path, and with which permission type, without running it. The
// parameters are validated against the class before the listener is looked up.
void DB::getExecParams(const std::string& path, const std::string& command, DataSet* params,
                       eCmdPermType& permType, CommandListener*& listener,
                       std::string& className) {
    bool isElement = false;
    const Type& type = getFieldFromPath(path, isElement)->getType();
    // A command needs a single object: a list is refused as a whole, while one element of it is
    // accepted.
    if (!type.isClass || (type.isArray && !isElement))
        throw DBException(("Can't execute command " + command + " on path " + path).c_str());
    SchemaClass* cls = type.getClass();
    cls->validate(command.c_str(), params);
    const std::string key = cls->name + "." + command + ":" + path;
    // Shared by concurrent lookups and released on return, so executeCommand calls the listener
    // without holding this lock, and the listener can use the database itself.
    DataLock::Shared lock(mDataLock);
    auto found = findPrefixEquivalent(mCmdListeners, key);
    if (found == mCmdListeners.end())
        throw DBException(("No command listener is registered on " + key).c_str());
    permType = found->second.permType;
    listener = found->second.listener;
    className = cls->name;
}

DataSet DB::executeCommand(const std::string& path, const std::string& command, DataSet* params,
                           NASSession* session) {
    eCmdPermType permType = CMD_PERM_READ;
    CommandListener* listener = nullptr;
    std::string className;
    getExecParams(path, command, params, permType, listener, className);
    // The operation marker is kept for the main thread alone; commands on other threads must not
    // overwrite it.
    const bool mark = onMainThread();
    if (mark) {
        // This points into the caller's string, so the marker must not outlast the call.
        // mOperation is therefore cleared on the normal way out and on an exception alike.
        mOperationArg = command.c_str();
        mOperation = "executing ";
    }
    try {
        DataSet result = listener->execute(className, command, path, params, session);
        if (mark) mOperation = nullptr;
        return result;
    } catch (...) {
        if (mark) mOperation = nullptr;
        throw;
    }
}

bool DB::isReadOnlyCommand(const std::string& path, const std::string& command) {
    // Answered before the schema lookup, as this command on the root belongs to no single class.
    if (path == "/" && command == "get-multi") return true;
    try {
        bool isElement = false;
        const Type& type = getFieldFromPath(path, isElement)->getType();
        // On an array type just "validate" goes on to the method's own readonly flag; other
        // commands count as changing.
        if (type.isArray && command != "validate") return false;
        return type.getClass()->getMethod(command)->readonly;
    } catch (const std::exception& e) {
        DlogFunc(DLOG_DEBUG,
                 "Exception while extracting 'readonly' attribute for command=%s, path=%s, error=%s\n",
                 command.c_str(), path.c_str(), e.what());
        // If the path or command cannot be resolved, the answer is the cautious one: not
        // read-only.
        return false;
    }
}
