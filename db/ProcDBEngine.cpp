/*
 * Answers reads with data that registered handlers supply at that moment; writes are refused. A
 * path at or below a registered key goes to that handler, while a path above one or more keys gets
 * an object put together from all handlers below it. The mutex covers only the handler map:
 * handlers are called after it is released, through pointers that stay valid because no code here
 * removes a registration.
 */
#include "db/ProcDBEngine.h"

#include "common/Dlog.h"
#include "db/DB.h"
#include "db/Field.h"
#include "db/ProcHandler.h"
#include "db/SchemaClass.h"

namespace {

// Whether the relative path inner names the node outer or one below it.
bool isAtOrBelow(const std::string& inner, const std::string& outer) {
    // The next character must be a slash: "sys/cpu" covers "sys/cpu/load" but not "sys/cpus". An
    // empty outer is the engine's root and covers everything.
    return outer.empty() || (inner.compare(0, outer.size(), outer) == 0 &&
                             (inner.size() == outer.size() || inner[outer.size()] == '/'));
}

}  // namespace

ProcDBEngine::ProcDBEngine(DB* db, const std::string& name)
    : DBEngine(db, name), mPrefix("/" + name + "/") {}

ProcDBEngine::~ProcDBEngine() = default;

// The engine owns handler only after a true result; after false it still belongs to the caller.
bool ProcDBEngine::registerHandler(const std::string& path, ProcHandler* handler) {
    if (path.compare(0, mPrefix.size(), mPrefix) != 0) {
        DlogFunc(DLOG_ERROR, "ProcDBEngine::registerHandler called with path %s, which doesn't start with %s\n",
                 path.c_str(), mPrefix.c_str());
        return false;
    }
    try {
        bool isElement = false;
        mDB->getFieldFromPath(path, isElement);
        if (isElement || mDB->hasArrayInPath(path) != 0) {
            DlogFunc(DLOG_ERROR, "%s: Registering on Array indexes are not allowed %s\n",
                     "registerHandler", path.c_str());
            return false;
        }
    } catch (const DBException& e) {
        DlogFunc(DLOG_ERROR, "%s: %s\n", "registerHandler", e.getFullText().c_str());
        return false;
    }
    const std::string key = path.substr(mPrefix.size());
    std::lock_guard<std::mutex> lock(mHandlersMutex);
    // Refuses overlap in both directions, so at most one registered key is at or above any path.
    if (findEquivalent(key) != mHandlers.end()) return false;
    mHandlers.emplace(key, std::unique_ptr<ProcHandler>(handler));
    return true;
}

// Looks first for a key at or above the given one, then for any key below it.
ProcDBEngine::Handlers::iterator ProcDBEngine::findEquivalent(const std::string& key) {
    for (auto it = mHandlers.begin(); it != mHandlers.end(); ++it)
        if (isAtOrBelow(key, it->first)) return it;
    for (auto it = mHandlers.begin(); it != mHandlers.end(); ++it)
        if (isAtOrBelow(it->first, key)) return it;
    return mHandlers.end();
}

DataSet ProcDBEngine::supplied(ProcHandler* handler, const std::string& fullPath) {
    DataSet data = handler->supply(fullPath);
    mDB->validate(fullPath, data);
    // The clone separates the answer from data the handler may still hold.
    return data.clone();
}

DataSet ProcDBEngine::get(const std::vector<std::string>& path) {
    const std::string relative = StringUtils::untokenize(path.begin(), path.end(), "/");
    const std::string full = mPrefix + relative;
    bool isElement = false;
    Field* field = mDB->getFieldFromPath(full, isElement);
    ProcHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mHandlersMutex);
        auto found = findEquivalent(relative);
        if (found == mHandlers.end())
            return field->defaultValue ? field->defaultValue->clone() : DataSet();
        // The two paths are known to overlap, so their lengths tell which is higher.
        // "sys/cpu/load" is longer than the key "sys/cpu" and goes to its handler; "sys" is
        // shorter and gets a built tree.
        if (relative.size() >= found->first.size()) handler = found->second.get();
    }
    if (!handler) return getPrefixTree(relative, field);
    return supplied(handler, full);
}

std::vector<std::pair<std::string, ProcHandler*>> ProcDBEngine::suppliersBelow(const std::string& key) {
    std::lock_guard<std::mutex> lock(mHandlersMutex);
    std::vector<std::pair<std::string, ProcHandler*>> below;
    for (auto& entry : mHandlers)
        if (isAtOrBelow(entry.first, key)) below.emplace_back(entry.first, entry.second.get());
    return below;
}

DataSet ProcDBEngine::getPrefixTree(const std::string& key, Field* field) {
    if (!field->getType().isClass || field->getType().isArray)
        throw DBException("ProcDBEngine::getPrefixTree - Invalid path");
    DataSet tree = field->getType().getClass()->construct();
    for (const auto& [registered, handler] : suppliersBelow(key)) {
        // For key "sys" the registered "sys/cpu" leaves "/cpu"; for the empty key the whole name
        // remains.
        std::string rest = registered.substr(key.size());
        tree.set(rest.c_str(), supplied(handler, mPrefix + registered));
    }
    return tree;
}

DataSet ProcDBEngine::set(const std::vector<std::string>&, DataSet) {
    throw DBException("PROC DB does not support this functionality");
}

