// The commit of the database: canonize, verify, audit, store, apply.
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "db/DB.h"
#include "db/DBEngine.h"
#include "db/DBListener.h"
#include "db/DBTransaction.h"
#include "db/GenericLogger.h"

#include <exception>
#include <utility>

namespace {

// Counts backward restarts in canonizeAll, not passes: the eighth one ends the commit with an
// exception.
const int kMaxCanonizeRestarts = 8;

// What a commit throws: a plain Exception carrying the inner message and
// full text, whatever the inner type was.
class CommitFailure : public Exception {
public:
    // Callers that catch a specific subclass of Exception from a listener or engine will not see
    // it come out of commit, since the type is flattened here.
    explicit CommitFailure(const Exception& inner) : Exception(inner.getMessage()) {
        mFullText = inner.getFullText();
    }
};

}  // namespace

// The caller owns the result and nothing is recorded in the database, so dropping it uncommitted
// discards the pending changes.
std::unique_ptr<DBTransaction> DB::startTransaction(const std::string& name) {
    return std::make_unique<DBTransaction>(false, name, false);
}

// The comparison is by characters, not path elements: "/config/net" also matches
// "/config/network", because the first 11 characters agree. An empty path on either side matches
// everything.
bool DB::matchListenerWithPath(const std::string& changePath, const RegListener& reg,
                               size_t& listenerPathLength) {
    listenerPathLength = reg.path.size();
    const size_t shorter = std::min(changePath.size(), reg.path.size());
    return changePath.compare(0, shorter, reg.path, 0, shorter) == 0;
}

bool DB::concerns(DBTransaction* tx, const RegListener& reg) const {
    size_t length = 0;
    for (const DBTransaction::SubTreeChange& c : tx->changes)
        if (matchListenerWithPath(c.path, reg, length)) return true;
    return false;
}

// The order matters: canonize may still alter tx, verify then sees its final content, and the
// reference check and audit run before anything is stored. A refusal or exception up to that point
// leaves the engines untouched by this commit.
bool DB::commit(DBTransaction* tx) {
    ZV_ASSERT(mReady);
    try {
        if (!onMainThread()) throw Exception("Only main thread can commit to DB");
        mPhase = "canonizing";
        canonizeAll(tx, nullptr);
        mPhase = "verifying";
        for (size_t i = 0; i < mListeners.size(); ++i) {
            RegListener& reg = mListeners[i];
            if (!concerns(tx, reg)) continue;
            // Read through tx, so the listener judges the stored data with the pending changes on
            // top, with references resolved and sensitive values unmasked.
            DataSet data = get(reg.path, tx, true, false);
            mCurrentListener = reg.listener;
            const bool ok = reg.listener->verify(this, tx, reg.path, data);
            mCurrentListener = nullptr;
            if (!ok) {
                DlogFunc(DLOG_DEBUG, "verify failed for module %s on path %s\n",
                         reg.listener->name(), reg.path.c_str());
                mPhase = nullptr;
                return false;
            }
        }
        mRefHandler.handleCommit(tx);
        if (mGenericLogger) mGenericLogger->LogDBCommitAuditMsgs(tx);
        saveAndFlush(tx, true);
        mPhase = "applying";
        std::string errors;
        // The data is already stored here. Failures are gathered so that one listener does not
        // keep later ones from being applied; the exception thrown afterwards does not undo the
        // store.
        for (size_t i = 0; i < mListeners.size(); ++i)
            applyTransactionsToListener(tx, mListeners[i], errors);
        mPhase = nullptr;
        if (!errors.empty()) throw Exception(errors);
    } catch (const Exception& e) {
        // Still set when canonize or verify threw, because the line that clears it was skipped;
        // that is how the culprit can be named.
        if (DBListener* listener = mCurrentListener)
            DlogFunc(DLOG_ERROR, "Error in listener '%s'\n", listener->name());
        mCurrentListener = nullptr;
        mPhase = nullptr;
        throw CommitFailure(e);
    } catch (...) {
        mCurrentListener = nullptr;
        mPhase = nullptr;
        throw;
    }
    return true;
}

// Runs listeners in order and starts again from the first after each change, until a full pass
// changes nothing. Returns the number of restarts caused by a listener at or before the previous
// stop. Example: listener 1 changes data, then listener 2 does on the next pass, which is progress
// and counts 0; if listener 0 then changes data, the count becomes 1.
int DB::canonizeAll(DBTransaction* tx, std::vector<std::string>* problems) {
    int count = 0;
    long stop = -1;
    for (;;) {
        bool passedStop = false;
        bool changedInPass = false;
        for (size_t i = 0; i < mListeners.size(); ++i) {
            RegListener& reg = mListeners[i];
            bool changed = false;
            if (tx->notifyAll || concerns(tx, reg)) {
                DataSet data = get(reg.path, tx, true, false);
                mCurrentListener = reg.listener;
                try {
                    changed = reg.listener->canonize(this, tx, reg.path, data, problems);
                } catch (const DBException& e) {
                    // A DBException is logged and treated as no change, so the pass goes on;
                    // whatever the listener already put into tx stays there. Other exceptions end
                    // the commit.
                    DlogFunc(DLOG_ERROR, "BUG: Unexpected exception in canonize by listener %s, path: %s Message: %s\n",
                             reg.listener->name(), reg.path.c_str(), e.getFullText().c_str());
                }
                mCurrentListener = nullptr;
            }
            if (changed) {
                if (stop >= 0 && !passedStop) ++count;
                stop = static_cast<long>(i);
                changedInPass = true;
                break;
            }
            // Reaching this line at the old stop means that listener is now content, so a change
            // further down is progress and is not counted.
            if (static_cast<long>(i) == stop) passedStop = true;
        }
        if (!changedInPass) return count;
        if (count >= kMaxCanonizeRestarts) {
            std::string msg = "Loop while canonizing database last stop at ";
            msg += mListeners[static_cast<size_t>(stop)].listener->name();
            DlogFunc(DLOG_ERROR, "%s\n", msg.c_str());
            throw Exception(msg);
        }
    }
}

// Writes straight into the engine, with no transaction and no listener calls; undoing it is up to
// the caller, as saveAndFlush does with its checkpoints.
void DB::setDataImage(const std::string& path, DataSet& data) {
    std::vector<std::string> rest;
    DBEngine* engine = engineOf(path, rest);
    DataLock::Exclusive lock(mDataLock);
    engine->set(rest, data);
}

void DB::saveAndFlush(DBTransaction* tx, bool flush) {
    if (!tx || !tx->hasChanges()) return;
    ZV_ASSERT(onMainThread());
    DataLock::Exclusive lock(mDataLock);
    std::vector<std::pair<DBEngine*, DataSet>> touched;
    try {
        for (DBTransaction::SubTreeChange& c : tx->changes) {
            std::vector<std::string> rest;
            DBEngine* engine = engineOf(c.path, rest);
            bool seen = false;
            for (const auto& t : touched) seen = seen || t.first == engine;
            // Taken once per engine, before its first set. A second checkpoint for another change
            // to the same engine would already contain the first change.
            if (!seen) touched.emplace_back(engine, engine->checkpoint());
            setDataImage(c.path, c.data);
        }
        // Without a flush the changes stay in the engines' memory and the checkpoints are dropped,
        // so a later failure cannot be rolled back from here.
        if (!flush) return;
        for (auto& entry : mEngines) {
            bool took = false;
            for (const auto& t : touched) took = took || t.first == entry.second.get();
            try {
                entry.second->flush();
            } catch (const Exception& e) {
                // Changes an engine held from before stay pending there; only
                // this commit's own changes decide whether it failed.
                if (took) throw;
                DlogFunc(DLOG_ERROR, "Flush of DB engine %s failed: %s\n", entry.first.c_str(),
                         e.getFullText().c_str());
            }
        }
    } catch (...) {
        // A failing rollback is logged so that the remaining engines are still restored, and the
        // original failure is the one rethrown.
        for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
            try {
                it->first->rollback(it->second);
            } catch (const std::exception& e) {
                DlogFunc(DLOG_ERROR, "Rollback of DB engine %s failed: %s\n",
                         it->first->getName().c_str(), e.what());
            }
        }
        throw;
    }
}

void DB::applyTransactionsToListener(DBTransaction* tx, RegListener& registration,
                                     std::string& errors) {
    if (!tx->hasChanges() || !concerns(tx, registration)) return;
    // Read without a transaction: the listener gets what was stored, not the pending view.
    DataSet data = get(registration.path, nullptr, true, false);
    const bool first = !registration.applied;
    // Set before the call, so an apply that fails still counts as the first one.
    registration.applied = true;
    // The listener gets a fresh transaction rather than the one being committed; it ends with this
    // function and is not committed here.
    DBTransaction t(first, tx->name, tx->isImport);
    mCurrentListener = registration.listener;
    try {
        applyChangeToListener(registration.listener, &t, registration.path, data, true);
    } catch (const Exception& e) {
        errors += e.getFullText() + "\n";
    }
    mCurrentListener = nullptr;
}

// Turns whatever apply throws into a log line and, with rethrow, into a plain Exception, which is
// the type the caller collects. Without rethrow the failure stops at the log.
void DB::applyChangeToListener(DBListener* listener, DBTransaction* tx, const std::string& path,
                               DataSet data, bool rethrow) {
    if (gDLevel & DBG_AAPI)
        DlogFunc(DLOG_DEBUG, "%s:%d %s %s\n", "DB", __LINE__, "applyChangeToListener", path.c_str());
    try {
        listener->apply(this, tx, path, data);
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.isException())
            reportUnexpectedApplyException("application", failure.fullText().c_str(), listener->name(), rethrow);
        else if (failure.is<std::exception>())
            reportUnexpectedApplyException("standard", failure.what().c_str(), listener->name(), rethrow);
        else
            reportUnexpectedApplyException("<UNKNOWN>", "<UNKNOWN>", listener->name(), rethrow);
    }
}

void DB::reportUnexpectedApplyException(const char* kind, const char* message,
                                        const char* listenerName, bool rethrow) {
    DlogFunc(DLOG_ERROR, "BUG: Unexpected %s exception in apply by listener %s. Message:\"%s\"\n",
             kind, listenerName, message);
    if (rethrow) throw Exception(message);
}
