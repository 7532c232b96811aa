/*
 * Keeps the pending sub-tree values of one transaction and answers what a path looks like under
 * them. addChange folds each new value into the list so that kept paths do not overlap, and
 * mergeChanges, hasChanged and hasBeenReplaced depend on that when they compare paths as text.
 */
#include "db/DBTransaction.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"

#include <cstdarg>

namespace {

// a lies below b, at whole path elements.
bool isBelow(const std::string& a, const std::string& b) {
    // The size test comes first so that a[b.size()] exists. "/a/b" is below "/a", but "/ab" is
    // not, as its third character is no "/".
    return a.size() > b.size() && a[b.size()] == '/' && a.compare(0, b.size(), b) == 0;
}

// The part of path after base and its "/".
std::string relative(const std::string& path, const std::string& base) {
    return path.substr(base.size() + 1);
}

}  // namespace

DBTransaction::DBTransaction(bool notifyAll_, const std::string& name_, bool isImport_)
    : name(name_), notifyAll(notifyAll_), isImport(isImport_), session(nullptr) {}

void DBTransaction::addChange(const std::string& path, DataSet data) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    for (size_t i = 0; i < changes.size(); ++i) {
        SubTreeChange& c = changes[i];
        if (c.path == p) {
            c.data = data;
            return;
        }
        if (isBelow(p, c.path)) {
            c.data.set(relative(p, c.path).c_str(), data);
            return;
        }
        if (isBelow(c.path, p)) {
            c.path = p;
            c.data = data;
            // Compacts the list in place. Entries before i need no look, since the loop would have
            // stopped at one that lies below p.
            size_t keep = i + 1;
            for (size_t j = i + 1; j < changes.size(); ++j)
                if (!isBelow(changes[j].path, p)) changes[keep++] = changes[j];
            changes.resize(keep);
            return;
        }
    }
    changes.push_back(SubTreeChange{p, data});
}

void DBTransaction::mergeChanges(const std::string& path, DataSet& result) {
    for (const SubTreeChange& c : changes) {
        // Values are cloned, so that edits to result do not reach the pending change. path must
        // come without a trailing "/", as it is compared as it stands.
        if (c.path == path)
            result = c.data.clone();
        else if (isBelow(c.path, path))
            result.set(relative(c.path, path).c_str(), c.data.clone());
        else if (isBelow(path, c.path))
            result = c.data == DataSet::NullDataSet ? DataSet()
                                                     : c.data.get(relative(path, c.path)).clone();
    }
}

bool DBTransaction::hasChanged(const std::string& path) const {
    for (const SubTreeChange& c : changes)
        if (c.path == path || isBelow(c.path, path) || isBelow(path, c.path)) return true;
    return false;
}

bool DBTransaction::hasBeenReplaced(const std::string& path) const {
    // A change strictly below path does not count, because the rest of the value still comes from
    // the store.
    for (const SubTreeChange& c : changes)
        if (c.path == path || isBelow(path, c.path)) return true;
    return false;
}

void DBTransaction::setError(const char* text) {
    DlogFunc(DLOG_ERROR, "%s\n", text);
    error = text;
}

void DBTransaction::setErrorFmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = StringUtils::vformatString(0, format, args);
    va_end(args);
    setError(text.c_str());
}
