// Import of a complete configuration file with a tolerant verify, and the
// CSV export. A failed import leaves the live tree and db.xml as they were:
// the imported engine is only swapped in for the attempt, and when the
// commit fails after it stored, the previous configuration is stored and
// applied again.
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBListener.h"
#include "db/DBLog.h"
#include "db/DBTransaction.h"
#include "db/DataSetCSV.h"
#include "db/PersistentDBEngine.h"

#include <memory>

namespace {

bool isConfigPath(const std::string& path) { return StringUtils::startsWith(path, "/config"); }

// The value at a registration's path inside the previous configuration.
DataSet previousAt(const DataSet& previous, const std::string& path) {
    // The clones keep later edits of a restored value from reaching the previous configuration,
    // which may be read again after a restart.
    if (path == "/config") return previous.clone();
    // The previous tree starts below the engine name, so "/config/net/name" is looked up as
    // "net/name".
    const std::string relative = path.substr(std::string("/config/").size());
    try {
        DataSet value = previous.get(relative);
        return value == DataSet::NullDataSet ? value : value.clone();
    } catch (const std::exception&) {
        // A path that the previous configuration does not have yields NullDataSet, which then
        // stands as its previous value.
        return DataSet::NullDataSet;
    }
}

std::string keepingText(const std::string& path, const std::string& error) {
    return "Validation of " + path + " failed (" + error + "). Keeping current setting.";
}

}  // namespace

// If verify throws, mCurrentListener stays set on purpose: import reads it in its handler to name
// the listener, then clears it.
bool DB::verifyListener(DBTransaction* tx, RegListener& reg, DataSet data) {
    mCurrentListener = reg.listener;
    const bool ok = reg.listener->verify(this, tx, reg.path, data);
    mCurrentListener = nullptr;
    return ok;
}

// Asks the listeners on configuration paths to verify the imported data. A refused value is
// replaced in the transaction by the previous one and noted in problems, and the import goes on.
// False means that even the previous values were refused, or that the replacing did not settle.
bool DB::verifyWithErrorHandling(DBTransaction* tx, DataSet& previousConfig,
                                 std::vector<std::string>& problems) {
    // Each restart follows a refusal that recorded a previous value; more
    // restarts than registrations means a listener refuses every value.
    size_t restarts = 0;
    for (size_t i = 0; i < mListeners.size();) {
        RegListener& reg = mListeners[i];
        if (!isConfigPath(reg.path)) {
            ++i;
            continue;
        }
        DataSet data;
        try {
            data = get(reg.path, tx, true, false);
        } catch (const Exception&) {
            // An unreadable value is handed to the listener as NullDataSet, leaving the decision
            // to its verify.
            data = DataSet::NullDataSet;
        }
        if (verifyListener(tx, reg, data)) {
            ++i;
            continue;
        }
        DataSet old = previousAt(previousConfig, reg.path);
        tx->addChange(reg.path, old);
        // The listener gets its own fresh copy, not the one given to the transaction.
        bool accepted = verifyListener(tx, reg, previousAt(previousConfig, reg.path));
        if (accepted) {
            problems.push_back(keepingText(reg.path, tx->error));
        } else {
            std::string lastPath = reg.path;
            // A listener may check its paths against each other, so restoring one can leave a mix
            // it refuses. All its paths go back to their previous values before it is asked again.
            for (RegListener& other : mListeners) {
                if (other.listener != reg.listener) continue;
                tx->addChange(other.path, previousAt(previousConfig, other.path));
                problems.push_back(keepingText(reg.path, tx->error));
                lastPath = other.path;
            }
            accepted = verifyListener(tx, reg, previousAt(previousConfig, lastPath));
        }
        // With 3 registrations, three restarts are allowed and the fourth recovery aborts, which
        // guarantees that the loop ends.
        if (!accepted || ++restarts > mListeners.size()) {
            // Nothing is kept from the import now, so the "Keeping current setting" notes would
            // mislead; just the abort reason remains.
            problems.clear();
            problems.push_back("Import of " + reg.path + " failed (" + tx->error +
                               "). Aborting configuration import.");
            return false;
        }
        // The replaced value may clash with something an earlier listener already accepted, so
        // verification starts over from the first one.
        i = 0;
    }
    return true;
}

// Call this once the old engine is registered again, because get reads through the registered
// engine. Failures are logged and not thrown: a failed flush must not keep the listeners from
// getting their old values, nor one listener keep the others from theirs.
void DB::restoreConfig(PersistentDBEngine* engine) {
    try {
        // Marks the engine changed, so the flush rewrites db.xml.
        engine->rollback(engine->checkpoint());
        engine->flush();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Import: restoring the configuration file failed: %s\n",
                 e.getFullText().c_str());
    }
    for (RegListener& reg : mListeners) {
        if (!isConfigPath(reg.path)) continue;
        DBTransaction t(false, "", false);
        try {
            applyChangeToListener(reg.listener, &t, reg.path, get(reg.path, nullptr, true, false),
                                  false);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Import: re-applying %s failed: %s\n", reg.path.c_str(),
                     e.getFullText().c_str());
        }
    }
}

// Tries the file as the live "config" engine, then canonizes, verifies and commits it in one
// transaction. Most failures are answered with rc 1 and a list of problems; a configuration engine
// of another kind throws before anything is swapped.
DataSet DB::import(const std::string& file, const std::string& user) {
    DataSet result(DataSet::OBJ);
    result.setAttribute("rc", DataSet(1));
    DataSet problemList(DataSet::LIST);
    std::vector<std::string> problems;
    auto answer = [&]() {
        for (const std::string& text : problems) problemList.add(DataSet(text.c_str()));
        result.setAttribute("problems", problemList);
        return result;
    };

    // Read before the swap, while "/config" still means the old engine, and unmasked, so that a
    // value put back later holds its real secret.
    DataSet previous = get("/config", nullptr, true, false);
    PersistentDBEngine* oldEngine = dynamic_cast<PersistentDBEngine*>(getEngineByName("config"));
    if (!oldEngine) throw DBException("Import needs the persistent configuration engine");

    PersistentDBEngine* engine = nullptr;
    // The live engine while the imported one is tried in its place.
    std::unique_ptr<DBEngine> replaced;
    // Declared outside the try so that the handler can tell the stage: no transaction yet means
    // that loading the file failed.
    std::unique_ptr<DBTransaction> tx;
    bool committing = false;
    try {
        auto imported = std::make_unique<PersistentDBEngine>(this, "config", file,
                                                             oldEngine->getRunningVersion(), nullptr, false);
        engine = imported.get();
        // From here replaced owns the old engine, which keeps the raw oldEngine pointer valid for
        // init and restoreConfig.
        replaced = registerEngine("config", std::move(imported), true);
        engine->init(oldEngine, problems);
        tx = std::make_unique<DBTransaction>(false, user, true);
        set("/config", engine->get(std::vector<std::string>()), tx.get(), true, false);
        canonizeAll(tx.get(), &problems);
        if (verifyWithErrorHandling(tx.get(), previous, problems)) {
            // Set before the call, since a commit that fails may already have stored or applied
            // something. A refused verify never gets here and needs no restoring.
            committing = true;
            // A refused commit is turned into an exception so that it takes the same way back as a
            // thrown one.
            if (!commit(tx.get())) throw Exception(tx->error);
            tx.reset();
            result.setAttribute("rc", DataSet(0));
            DBLogImportSucceeded(user);
            // Destroys the old engine; the imported one stays registered.
            replaced.reset();
            return answer();
        }
    } catch (const Exception& e) {
        if (!tx) {
            problemList.add(DataSet(e.getFullText().c_str()));
            // Without an engine nothing was swapped, so there is nothing to undo.
            if (!engine) {
                result.setAttribute("problems", problemList);
                return result;
            }
        } else if (DBListener* listener = mCurrentListener) {
            DlogFunc(DLOG_ERROR, "Verify failed for listener %s (%s)\n", listener->name(),
                     e.getFullText().c_str());
            // Cleared so that a later failure is not blamed on this listener.
            mCurrentListener = nullptr;
        } else {
            DlogFunc(DLOG_ERROR, "Internal import failure: %s\n", e.getFullText().c_str());
        }
    }
    tx.reset();
    std::unique_ptr<DBEngine> rejected;
    // The old engine must be back in place before restoreConfig runs, or the listeners would be
    // given the imported values again.
    if (replaced) rejected = registerEngine("config", std::move(replaced), true);
    if (committing) restoreConfig(oldEngine);
    rejected.reset();
    DBLogImportFailed(user);
    return answer();
}

std::string DB::exportCSV(const std::string& path, const std::vector<std::string>* titles,
                          const std::vector<std::string>* fields) {
    // Clients receive the export: secrets stay masked.
    DataSet data = get(path, nullptr, true, true);
    // Without a field list the titles are ignored too.
    if (!fields || fields->empty()) return toCSVString(data);
    std::vector<std::string> columnTitles = titles ? *titles : std::vector<std::string>();
    std::vector<std::string> columnFields = *fields;
    return toCSVString(data, columnTitles, columnFields);
}
