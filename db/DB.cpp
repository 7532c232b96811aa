/*
 * Joins several storage engines into one database addressed by path and typed by the XML schema.
 * The first element of a path picks the engine and the rest is looked up inside it, while the same
 * path walked through the schema gives the field that validates the data. Reads copy what the
 * engine holds and lay the transaction's pending changes over it. set, add and remove do not touch
 * an engine: they check the data and record the change in the transaction, and setWithTransaction
 * shows the full round with the commit. The schema has to be loaded before an engine can be
 * registered.
 */
#include "db/DB.h"

#include "common/Dlog.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "common/Threads.h"
#include "common/uuidString.h"
#include "db/DBListener.h"
#include "db/DBLog.h"
#include "db/DBPersistenceHelper.h"
#include "db/DBTransaction.h"
#include "db/DefaultsDBEngine.h"
#include "db/Field.h"
#include "db/GenericLogger.h"
#include "db/NonPersistentDBEngine.h"
#include "db/PersistentDBEngine.h"
#include "db/ProcDBEngine.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "db/SchemaExceptions.h"

#include <tinyxml.h>

#include <cstring>
#include <strings.h>
#include <typeinfo>

namespace {

const char* const schemaFileName = "schema.xml";

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> elements;
    StringUtils::tokenize(path, elements, "/");
    return elements;
}

// Clears an activity marker when the operation ends, however it ends.
class Marker {
public:
    Marker(std::atomic<const char*>& what, std::atomic<const char*>& arg, const char* op,
           const char* text, bool active)
        : mWhat(what), mArg(arg), mActive(active) {
        if (!mActive) return;
        // The text is stored before the operation that announces it and withdrawn after it. Both
        // pointers are borrowed, so the text must outlive the marker.
        mArg = text;
        mWhat = op;
    }
    ~Marker() {
        if (!mActive) return;
        mWhat = nullptr;
        mArg = nullptr;
    }
    Marker(const Marker&) = delete;
    Marker& operator=(const Marker&) = delete;

private:
    std::atomic<const char*>& mWhat;
    std::atomic<const char*>& mArg;
    bool mActive;
};

}  // namespace

DB* DB::mInstance = nullptr;

DB* DB::instance() {
    if (!mInstance) {
        // No lock guards the creation, and the creating thread becomes the main thread for
        // onMainThread(), so the first call belongs to start-up on that thread.
        mInstance = new DB();
        setDBLogWriter(&DB::logWriter);
    }
    return mInstance;
}

void DB::logWriter(int code, const std::string& user, const std::string& details) {
    // Entries that come while there is no instance are dropped.
    if (mInstance) mInstance->Log(code, user, details);
}

DB::DB()
    : mGenericLogger(nullptr),
      mPhase(nullptr),
      mCurrentListener(nullptr),
      mOperation(nullptr),
      mOperationArg(nullptr),
      mReady(false),
      mTolerateNotifyErrors(true),
      mMainThread(getCurrentThread()),
      mRefHandler(this) {
    mWhere[0] = '\0';
    // This is a setting for the whole of TinyXML and must come before the load, or runs of white
    // space in the schema would be collapsed.
    TiXmlBase::SetCondenseWhiteSpace(false);
    const std::string fileName = StringUtils::concatPath(Paths::get(PathId::EtcDir).c_str(), schemaFileName);
    mSchemaDoc.reset(new TiXmlDocument());
    if (!mSchemaDoc->LoadFile(fileName.c_str(), TIXML_ENCODING_UTF8) ||
        !mSchemaDoc->FirstChildElement())
        throw DBException(("Can't load schema from file " + fileName).c_str());
    mSchema.reset(new Schema(mSchemaDoc->FirstChildElement()));
    Schema::setInstance(mSchema.get());
    try {
        registerEngine("status", std::make_unique<NonPersistentDBEngine>(this, "status"), false);
        registerEngine("defaults", std::make_unique<DefaultsDBEngine>(this, "defaults"), false);
        registerEngine("proc", std::make_unique<ProcDBEngine>(this, "proc"), false);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the global schema pointer is
        // withdrawn here, before mSchema frees what it points to.
        mEngines.clear();
        Schema::setInstance(nullptr);
        throw;
    }
}

DB::~DB() {
    // The engines go before the schema they were built on.
    mEngines.clear();
    // Leaves the global pointer alone when it has been set to another schema since.
    if (Schema::instance() == mSchema.get()) Schema::setInstance(nullptr);
    if (mInstance == this) {
        setDBLogWriter(nullptr);
        mInstance = nullptr;
    }
}

bool DB::onMainThread() const { return pthread_equal(mMainThread, getCurrentThread()) != 0; }

// ------------------------------------------------------------------ Engines

std::unique_ptr<DBEngine> DB::registerEngine(const std::string& name, std::unique_ptr<DBEngine> engine,
                                             bool replace) {
    try {
        // Called only for its exception, which refuses an engine name that the schema class Device
        // has no field for.
        getEngineField(name);
    } catch (const DBException& e) {
        throw DBException("Name \"" + name + "\" is not allowed for DB engine", e);
    }
    DataLock::Exclusive lock(mDataLock);
    auto found = mEngines.find(name);
    if (found == mEngines.end()) {
        mEngines.emplace(name, std::move(engine));
        return nullptr;
    }
    if (!replace)
        throw DBException(("Another DB engine is already registered on name " + name).c_str());
    // The old engine goes to the caller, so it is destroyed after the exclusive lock is released
    // and at a time the caller picks.
    std::unique_ptr<DBEngine> replaced = std::move(found->second);
    mEngines.erase(found);
    mEngines.emplace(name, std::move(engine));
    return replaced;
}

DBEngine* DB::getEngineByName(const std::string& name) {
    DataLock::Shared lock(mDataLock);
    auto found = mEngines.find(name);
    if (found == mEngines.end())
        throw DBException(("No DB engine for DB \"" + name + "\"").c_str());
    // The pointer is used after this lock ends. Whoever replaces an engine must keep the old one
    // until nobody is working in it.
    return found->second.get();
}

Field* DB::getEngineField(const std::string& engineName) {
    SchemaClass* device = mSchema->getClass("Device");
    // Case is ignored here, so "Config" finds the field "config". Without a match the name goes to
    // getField, which deals with unknown names.
    for (auto& entry : device->fields)
        if (strcasecmp(entry.first.c_str(), engineName.c_str()) == 0) return entry.second.field;
    return device->getField(engineName);
}

DBEngine* DB::engineOf(const std::string& path, std::vector<std::string>& rest) {
    rest = splitPath(path);
    if (rest.empty()) throw DBException("Empty DB name specified");
    DBEngine* engine = getEngineByName(rest[0]);
    rest.erase(rest.begin());
    return engine;
}

// ------------------------------------------------------------------ Schema

Field* DB::getFieldFromPath(const std::string& path, bool& isElement) {
    // Walks the schema and not the stored data. With a list users in config, "/config/users" gives
    // the list field with isElement false, and "/config/users/0" gives the same field with
    // isElement true.
    std::vector<std::string> elements = splitPath(path);
    if (elements.empty()) throw DBException("Empty DB name specified");
    Field* field = getEngineField(elements[0]);
    isElement = false;
    for (size_t i = 1; i < elements.size(); ++i) {
        const std::string& e = elements[i];
        const Type& type = field->getType();
        if (!type.isClass) {
            // A field of a plain type admits one more element after it, and only at the end of the
            // path.
            if (isElement || i + 1 != elements.size()) throw TypeMismatchEx("val", "obj");
            isElement = true;
        } else if (type.isArray && !isElement) {
            isElement = true;
            int position = 0;
            // Items of a list without a primary key are named by UUID or number. With a key any
            // text may name one, so nothing is checked. The position itself is not used.
            if (!type.primaryKey && !uuidString::isUUID(e.c_str()) && !StringUtils::s2i(e, position))
                throw TypeMismatchEx("string", "UUID or int");
        } else {
            // After a list item, or for a single object, the element names a field of the class.
            field = type.getClass()->getField(e);
            isElement = false;
        }
    }
    return field;
}

int DB::hasArrayInPath(const std::string& path) {
    std::vector<std::string> elements = splitPath(path);
    // Tries the prefixes from the shortest up and answers how many elements lead to the first list
    // that the path goes into. "/config/users/0/name" gives 2 when users is a list.
    // "/config/users" gives 0, because the last element is not tested.
    for (size_t n = 2; n <= elements.size(); ++n) {
        bool isElement = false;
        std::string prefix =
            "/" + StringUtils::untokenize(elements.begin(), elements.begin() + (n - 1), "/");
        Field* field = getFieldFromPath(prefix, isElement);
        if (field->getType().isArray && !isElement) return static_cast<int>(n - 1);
    }
    return 0;
}

DataSet DB::construct(const std::string& className) { return mSchema->getClass(className)->construct(); }

DataSet DB::constructFromPath(const std::string& path) {
    std::vector<std::string> elements = splitPath(path);
    if (elements.empty()) throw DBException("Empty DB name specified");
    ZV_ASSERT(!getEngineField(elements[0])->getType().isArray);
    SchemaClass* cls = getEngineField(elements[0])->getType().getClass();
    for (size_t i = 1; i < elements.size(); ++i) {
        Field* field = cls->getField(elements[i]);
        cls = field->getType().getClass();
        // The element after a list names an item and adds no type, so it is stepped over. A path
        // that ends at the list itself constructs an object of the item class.
        if (field->getType().isArray && i + 1 < elements.size()) ++i;
    }
    return cls->construct();
}

bool DB::validate(const std::string& path, DataSet& data) {
    bool isElement = false;
    Field* field = getFieldFromPath(path, isElement);
    DataSet none;
    return field->validate(data, isElement, TypeInterface::STRICT, none, nullptr);
}

bool DB::validateType(const std::string& className, DataSet& data) {
    DataSet none;
    return mSchema->getClass(className)->validate(data, nullptr, TypeInterface::STRICT, none,
                                                  nullptr);
}

// ------------------------------------------------------------------ Reading

DataSet DB::get(const std::string& path, DBTransaction* tx, bool resolveRefs,
                bool maskSensitive) {
    // A path may also be written with "#" between its elements: "#config#users" is read as
    // "/config/users". Only a leading "#" turns this on.
    const std::string p = !path.empty() && path[0] == '#' ? StringUtils::replaceChar(path, '#', '/')
                                                          : path;
    // When the transaction has replaced the whole value the engine is not asked, and the changes
    // are merged into an empty DataSet.
    const bool replaced = tx && tx->hasChanged(p) && tx->hasBeenReplaced(p);
    DataSet result;
    if (!replaced) {
        std::vector<std::string> rest;
        DBEngine* engine = engineOf(p, rest);
        // There is one marker for the whole DB, so only the main thread sets it; other threads
        // would overwrite each other's entries.
        Marker marker(mOperation, mOperationArg, "get ", p.c_str(), onMainThread());
        if (engine->readsUnderDataLock()) {
            DataLock::Shared lock(mDataLock);
            // The copy is made while the lock is still held, so no writer can change the data
            // halfway and the caller's edits stay out of the engine.
            result = engine->get(rest).clone();
        } else {
            result = engine->get(rest).clone();
        }
    }
    // The order of these steps matters. References are resolved on the merged data, and masking
    // comes last so that it covers what the merge and the references brought in.
    if (tx && tx->hasChanged(p)) tx->mergeChanges(p, result);
    if (resolveRefs) mRefHandler.changeRefs(p, result, tx);
    if (maskSensitive) filterPasswords(p, result);
    return result;
}

DataSet DB::query(const std::string& path, const std::string& queryText, DBTransaction* tx) {
    // Works on unmasked values with references resolved, and the answer is not masked afterwards.
    return get(path, tx, true, false).query(queryText);
}

DataSet DB::querySingle(const std::string& path, const std::string& queryText, DBTransaction* tx) {
    return get(path, tx, true, false).querySingle(queryText);
}

DataSet DB::advancedQuery(const std::string& path, DataSet params, bool& more, DBTransaction* tx) {
    try {
        // A plain false is turned into an exception inside the try, so both kinds of failure leave
        // as "Invalid query" with the cause attached.
        if (!validateType("QueryParams", params))
            throw Exception("unspecified query validation error");
    } catch (const Exception& e) {
        throw Exception("Invalid query", e);
    }
    return get(path, tx, true, false).advancedQuery(params, more);
}

// ------------------------------------------------------------------ Changing

std::string DB::updatePath(const std::string& path, DataSet& data) {
    if (data == DataSet::NullDataSet) return path;
    bool isElement = false;
    const Type& type = getFieldFromPath(path, isElement)->getType();
    // Only an item of an object list with a primary key is addressed by its own content; other
    // paths stay as they are.
    if (!isElement || !type.isArray || !type.isClass || !type.primaryKey) return path;
    std::string updated = path;
    // If the key is the name, setting an item named "bob" at "/config/users/al" answers
    // "/config/users/bob". The caller has to go on with the returned path.
    StringUtils::changeLastElem(updated, '/', data.getAttribute(type.primaryKey).value(""));
    return updated;
}

std::string DB::set(const std::string& path, DataSet data, DBTransaction* tx, bool checkRefs,
                    bool restoreMasked) {
    // Comes before the validation, so that whatever it puts into the data is checked too.
    if (restoreMasked) verifyPasswords(path, data);
    validate(path, data);
    if (checkRefs) {
        DataSet old;
        // An import of the whole configuration is verified against an empty old value and spares
        // the read.
        if (!(tx && tx->isImport && path == "/config")) {
            try {
                old = get(path, tx, false, false);
            } catch (...) {
                // A value that cannot be read counts as absent, so a first set at this path is not
                // refused for it.
                old = DataSet::NullDataSet;
            }
        }
        mRefHandler.verifyRefs(path, data, old, tx);
    }
    // The copy keeps later edits by the caller out of the transaction. Without a transaction
    // nothing is recorded: the call only checks the data and works out the path.
    if (tx) tx->addChange(path, data.clone());
    return updatePath(path, data);
}

std::string DB::add(const std::string& listPath, DataSet item, DBTransaction* tx, int position) {
    DataSet list = get(listPath, tx, false, false);
    if (list == DataSet::NullDataSet) {
        // An optional list that was never set starts empty.
        bool isElement = false;
        const Type& type = getFieldFromPath(listPath, isElement)->getType();
        if (type.isArray && !isElement) list = type.getDefault();
    }
    // The item goes in first because the checks below need the path with its index.
    int index = list.add(item, position, false);
    std::string elementPath = listPath + "/" + StringUtils::i2s(index);
    validate(elementPath, item);
    mRefHandler.verifyRefAdd(listPath, item, tx, elementPath);
    // validate takes the item by reference and may change it, so it is written into the list
    // again. The list is then set without a reference check, since verifyRefAdd has dealt with the
    // one new item.
    list.set(index, item);
    set(listPath, list, tx, false, false);
    // The answer names the item by its index, also in a list with a primary key.
    return elementPath;
}

DataSet DB::remove(const std::string& path, DBTransaction* tx) {
    std::vector<std::string> elements = splitPath(path);
    if (elements.empty()) throw DBException("Invalid or empty path in DB remove");
    std::string name = elements.back();
    const std::string parent =
        "/" + StringUtils::untokenize(elements.begin(), elements.end() - 1, "/");
    DataSet list = get(parent, tx, false, false);
    if (list == DataSet::NullDataSet || !list.isArray())
        throw DBException("Remove is supported only on a list");
    // A "#" marks a reference in place of a plain name; it is turned into the item's name before
    // the list is searched.
    if (name.find('#') != std::string::npos)
        name = mRefHandler.validateRefString(name, parent, tx);
    // The list is a private copy from get, so the removal shows nowhere until the shortened list
    // is set.
    DataSet removed = list.remove(std::vector<std::string>{name});
    // Runs before the set: if it throws, the transaction has not taken the shortened list.
    mRefHandler.verifyRefRemove(parent + "/" + name, parent, removed, tx);
    set(parent, list, tx, false, false);
    return removed;
}

bool DB::setWithTransaction(const std::string& path, DataSet data) {
    std::unique_ptr<DBTransaction> tx = startTransaction("");
    try {
        set(path, data, tx.get(), true, false);
        if (commit(tx.get())) return true;
        // A commit that answers false joins the exceptions here, so both failures are logged in
        // one place and end as false.
        throw Exception(tx->error);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Internal update of DB failed. Error is \"%s\"\n",
                 e.getFullText().c_str());
        return false;
    }
}

// ------------------------------------------------------------- Start-up

void DB::initPersistent(unsigned long long runningVersion, DBPersistenceHelper* helper) {
    ZV_ASSERT(onMainThread());
    mReady = true;
    // The helper is told that loading is done only after the engine has been built from the file.
    const std::string file = helper->loadSettings();
    auto engine = std::make_unique<PersistentDBEngine>(this, "config", file, runningVersion, helper, true);
    helper->doneLoading();
    // Taken before the move, which leaves engine empty. From then on mEngines owns the object.
    PersistentDBEngine* config = engine.get();
    registerEngine("config", std::move(engine), false);
    // The engine is registered by now, so code run by init or by the listeners can already reach
    // "/config" through this DB.
    config->init();
    notifyAllListeners(true);
    if (config->getFileVersion() != runningVersion)
        DBLogFirmwareChanged(StringUtils::ver2s(config->getFileVersion()),
                             StringUtils::ver2s(runningVersion), "");
}

// ------------------------------------------------------------- Diagnostics

void DB::Log(int code, const std::string& source, const std::string& details) {
    // Until a logger is set, entries go to the debug log only and are not kept for later.
    if (!mGenericLogger) {
        DlogFunc(DLOG_WARNING, "DB::genericLog called before initialized, code: %d, details: %s\n",
                 code, details.c_str());
        return;
    }
    mGenericLogger->Log(code, source, details);
}

const char* DB::whereWeAreAt() {
    // Room for the newline and the terminator stays free.
    const size_t limit = sizeof(mWhere) - 2;
    size_t used = 0;
    // Writes into a fixed member buffer without allocating and cuts what does not fit; a null text
    // adds nothing. The returned pointer stays the same, so the next call overwrites the text.
    auto append = [&](const char* text) {
        for (; text && *text && used < limit; ++text) mWhere[used++] = *text;
    };
    append("DB is ");
    // Each marker is read once into a local, because another thread may clear it between the test
    // and the use.
    const char* phase = mPhase;
    DBListener* listener = mCurrentListener;
    const char* operation = mOperation;
    if (listener) {
        append(phase);
        append(" a transaction at ");
        // Gives the class of the actual listener, in the compiler's own spelling. The object must
        // still exist at this point.
        append(typeid(*listener).name());
    } else if (phase) {
        append(phase);
        append(" a transaction");
    } else if (operation) {
        append(operation);
        append(mOperationArg);
    } else {
        append("not calling any transaction listener...");
    }
    mWhere[used++] = '\n';
    mWhere[used] = '\0';
    return mWhere;
}
