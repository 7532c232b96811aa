// The synced-folder list of "/config/cloudsync" and the join of the portal's
// folder template into it.
#include "common/Dlog.h"
#include "db/DB.h"
#include "libagent/ServerEvent.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncEngine/DefaultSyncRoot.h"
#include "libcloudBackup/syncEngine/IPathConvertor.h"
#include "libcloudBackup/syncEngine/TemplatePathConfinement.h"
#include "libcloudBackup/syncEngine/TemplatePathResolver.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

const char* const ILLEGAL_TEMPLATE_PATH = "Template configured with illegal path, this template will not be performed.\n";

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// Accepts a null entry, so lookups can be nested: member(member(x, "a"), "b") is null when "a" is
// missing.
DataSet member(const DataSet& entry, const char* name) {
    return isPresent(entry) ? entry.getAttributeNoThrow(name) : DataSet::NullDataSet;
}

std::string text(const DataSet& entry, const char* name, const std::string& fallback = "") {
    DataSet value = member(entry, name);
    return isPresent(value) ? value.value(fallback.c_str()) : fallback;
}

// A present boolean member; nonBoolean is what any other value reads as.
bool readsTrue(const DataSet& entry, const char* name, bool nonBoolean) {
    DataSet value = member(entry, name);
    if (!isPresent(value)) return false;
    const std::string word = value.value("");
    if (word == "true") return true;
    if (word == "false") return false;
    return nonBoolean;
}

// Returns false and leaves id untouched when the entry has none. Callers must go by the result,
// not by id being 0.
bool idOf(const DataSet& entry, long long& id) {
    DataSet value = member(entry, "id");
    if (!isPresent(value)) return false;
    id = value.intValue(static_cast<long long>(0));
    return true;
}

std::string lower(std::string value) {
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

// The path with every symbolic link of its existing part resolved; the part
// that does not exist yet is kept as written.
std::string canonicalPath(const std::string& path) {
    // A relative path is returned as it is, since realpath would resolve it against the daemon's
    // working directory.
    if (path.empty() || path[0] != '/') return path;
    std::string head = path;
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    std::string rest;
    // Moves parts from the end of head to the front of rest until realpath succeeds. If "/a/link"
    // leads to "/b" and nothing exists below it, "/a/link/new/x" fails twice, then "/a/link"
    // resolves and the result is "/b/new/x".
    for (;;) {
        std::unique_ptr<char, decltype(&free)> real(realpath(head.c_str(), nullptr), &free);
        if (real) {
            const std::string resolved = real.get();
            if (rest.empty()) return resolved;
            // "/" already ends in a slash; joining it the usual way would give "//new".
            return resolved == "/" ? "/" + rest : resolved + "/" + rest;
        }
        // The root has no parent to move up to, so the loop must end here.
        if (head == "/") return path;
        const size_t slash = head.find_last_of('/');
        const std::string part = head.substr(slash + 1);
        rest = rest.empty() ? part : part + "/" + rest;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

}  // namespace

DataSet CloudSync::getCloudSyncFoldersList() const {
    return getCloudSyncFoldersList(readConfig("/config/cloudsync"), "multiFoldersListTopic");
}

// Reads the device's own configuration and the portal's template alike; they differ in the topic
// that holds the list. The result is null when the topic is missing.
DataSet CloudSync::getCloudSyncFoldersList(DataSet configuration, const std::string& topic) const {
    DataSet list = member(configuration, topic.c_str());
    return isPresent(list) ? list.getAttributeNoThrow("foldersList") : DataSet::NullDataSet;
}

// A stored localFolder is returned as it is. Otherwise the path is built, and a private folder
// whose owner is not the user's display name is first moved to the scope "shared with me", because
// buildLocalFolder picks the directory by scope. The scope stays as it was when the display name
// or the owner is unknown.
std::string CloudSync::getLocalFolder(DataSet entry) {
    DataSet local = member(entry, "localFolder");
    if (isPresent(local)) return local.value("");
    if (text(entry, "scope") == "private") {
        const std::string displayName = managementModule ? managementModule->getUserDisplayName() : "";
        DataSet owner = member(entry, "owner");
        if (!displayName.empty() && isPresent(owner) && displayName != owner.value(""))
            entry.setAttribute("scope", DataSet("shared with me"));
    }
    return buildLocalFolder(entry);
}

std::string CloudSync::buildLocalFolder(DataSet entry) {
    return buildLocalFolder(entry, text(readConfig("/config/cloudsync"), "path"), "");
}

std::string CloudSync::buildLocalFolder(DataSet entry, const std::string& root, const std::string&) {
    const std::string name = text(entry, "name");
    DataSet url = member(entry, "cumuloUrl");
    if (isPresent(url)) {
        // Joined without a separator, so cumuloUrl has to bring its own. It takes precedence over
        // scope and owner.
        const std::string result = root + url.value("");
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "Set folder '%s' path using cumuloURL. Path: '%s'\n", name.c_str(), result.c_str());
        return result;
    }
    // A missing scope counts as private, and private, like a scope not named below, adds no
    // directory. scopeName falls back to the scope: with "/" as separator, root "/sync", name
    // "plans", scope "shared with me" and owner "ann" give "/sync/shared with me/ann/plans".
    const std::string scope = text(entry, "scope", "private");
    const std::string scopeName = text(entry, "scopeName", scope);
    const std::string owner = text(entry, "owner");
    std::string sub;
    if (scope == "projects")
        sub = scopeName;
    else if (scope == "shared with me")
        sub = scopeName + CLOUD_DIR_SEP + owner;
    else if (scope == "users")
        sub = std::string("users") + CLOUD_DIR_SEP + owner;
    const std::string result = root + CLOUD_DIR_SEP + (sub.empty() ? "" : sub + CLOUD_DIR_SEP) + name;
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "Build folder '%s' path using scope and owner. Path: '%s'\n", name.c_str(),
                 result.c_str());
    return result;
}

// The path is converted by syncModule only if it contains a colon. Otherwise just the backslashes
// are turned, so "docs\a" becomes "docs/a".
std::string CloudSync::changePathToSharePath(const std::string& path) {
    if (path.find(':') == std::string::npos) {
        std::string result = path;
        std::replace(result.begin(), result.end(), '\\', '/');
        return result;
    }
    std::string result = path;
    syncModule->getPhysicalPathToShare(path, result);
    return result;
}

std::string CloudSync::getFolderRealPath(const std::string& path) {
    return TemplatePathResolver::resolve(path, backupFSHelper, syncModule, sessionUserName);
}

// Both sides are resolved first and then put in share form, so two spellings of one folder do not
// count as a move in the join.
bool CloudSync::isSameSharePath(const std::string& a, const std::string& b) {
    return changePathToSharePath(getFolderRealPath(a)) == changePathToSharePath(getFolderRealPath(b));
}

// An empty path stays empty; a slash added to it would turn it into the root.
std::string CloudSync::createLocalPathWithSep(const std::string& path) {
    return path.empty() || path.back() == '/' ? path : path + "/";
}

// Compared in their canonical forms, so a path through a symbolic link
// still meets the folder it leads into.
bool CloudSync::pathIsSynced(const std::string& path) {
    // Links are resolved before the case is folded, since realpath needs the names as they are on
    // disk. Folding makes "/Data" and "/data" count as one folder, even where the file system
    // keeps them apart.
    const std::string p = lower(createLocalPathWithSep(canonicalPath(path)));
    // Held through the whole walk so that the map cannot change under the iterator. The mutex is
    // recursive, so a thread that already holds it may call this.
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    for (const auto& entry : folderDataMap) {
        const std::string q = lower(createLocalPathWithSep(canonicalPath(entry.second->getRealPath())));
        // Tests both directions, so a folder above a synced one is caught as well as one inside
        // it. The closing slashes keep siblings apart: "/data/docs/" and "/data/doc/" do not
        // match.
        if (p.compare(0, q.size(), q) == 0 || q.compare(0, p.size(), p) == 0) {
            DlogFunc(DLOG_ERROR, "Found local folder with a similar path to the one received for sync.  path=%s.  localpath=%s.\n",
                     p.c_str(), q.c_str());
            return true;
        }
    }
    return false;
}

// A template folder may lie in the session user's home or in the configured sync root. A root that
// is unknown or empty is left out of the list rather than passed on as an empty path.
bool CloudSync::isAllowedTemplateFolder(const std::string& realPath) {
    std::vector<std::string> roots;
    std::string home;
    if (!sessionUserName.empty() && DefaultSyncRoot::homeOf(sessionUserName, home)) roots.push_back(home);
    const std::string syncRoot = text(readConfig("/config/cloudsync"), "path");
    if (!syncRoot.empty()) roots.push_back(syncRoot);
    if (TemplatePathConfinement::isAllowed(realPath, roots)) return true;
    DlogFunc(DLOG_ERROR, "%s", ILLEGAL_TEMPLATE_PATH);
    return false;
}

// Returns the resolved path, or an empty string when the template's folder cannot be resolved or
// is refused. Either refusal has been logged by then, so callers need only test for empty.
std::string CloudSync::allowedTemplatePath(const std::string& templateFolder) {
    const std::string real = getFolderRealPath(changePathToSharePath(templateFolder));
    if (real.empty()) {
        DlogFunc(DLOG_ERROR, "%s", ILLEGAL_TEMPLATE_PATH);
        return "";
    }
    return isAllowedTemplateFolder(real) ? real : "";
}

// Completes a template entry and adds it to the list only if its folder is allowed and does not
// overlap a folder in folderDataMap. The entry is marked fromTemplate so that a later join can
// drop it once the template no longer lists it.
void CloudSync::addTemplateFolderToFoldersList(DataSet entry, DataSet list, std::map<long long, DataSet>&) {
    const std::string local = getLocalFolder(entry);
    const std::string share = changePathToSharePath(local);
    entry.setAttribute("isEnabled", DataSet(true));
    entry.setAttribute("localFolder", DataSet(share.c_str()));
    entry.setAttribute("fromTemplate", DataSet(true));
    const std::string real = allowedTemplatePath(share);
    if (real.empty()) return;
    // Checked on the resolved path, not the share form, because pathIsSynced compares with the
    // real paths of the synced folders.
    if (pathIsSynced(real)) {
        long long id = 0;
        if (idOf(entry, id))
            DlogFunc(DLOG_WARNING, "Permission denied for template folder path %s for folder name %s, id %lld\n",
                     share.c_str(), text(entry, "name").c_str(), id);
        else
            DlogFunc(DLOG_WARNING, "Permission denied for template folder path %s for folder name %s\n", share.c_str(),
                     text(entry, "name").c_str());
        return;
    }
    list.add(entry);
}

// Works in three passes: gather the enabled template folders by id along with the home folder's
// settings, update or drop the entries already listed, then add the template folders not yet
// listed. The edits are made in place inside config, which is written back once at the end.
void CloudSync::joinFoldersListAndTemplateList() {
    // Without a pathConvertor the template applies; only a convertor that says otherwise stops the
    // join.
    if (pathConvertor && !pathConvertor->templateSettingsApply()) {
        DlogFunc(DLOG_DEBUG, "joinFoldersListAndTemplateList: skip template settings in this configuration\n");
        return;
    }
    DataSet config = readConfig("/config/cloudsync");
    if (!isPresent(config)) return;
    DataSet localList = getCloudSyncFoldersList(config, "multiFoldersListTopic");
    DataSet templateSet = readConfig(templatePath);
    DataSet templateList = getCloudSyncFoldersList(templateSet, "foldersListTopic");

    std::map<long long, DataSet> templateById;
    std::string homeLocal;
    DataSet homeExcludes = DataSet::NullDataSet;
    bool syncHome = false;
    if (isPresent(templateList)) {
        for (DataSet::Iterator it = templateList.begin(); !it.atEnd(); ++it) {
            DataSet entry = *it;
            long long id = 0;
            if (readsTrue(entry, "isEnabled", false)) {
                if (idOf(entry, id)) {
                    templateById[id] = entry;
                    // An enabled folder with an id stands for its whole tree, so its children are
                    // not gathered one by one.
                    continue;
                }
                // An enabled entry without an id cannot go into templateById. The one named
                // "myfiles" supplies the home folder's settings instead.
                if (text(entry, "name") == "myfiles") {
                    if (isPresent(member(entry, "localFolder"))) homeLocal = text(entry, "localFolder");
                    if (entry.isExist("excludeFolders")) homeExcludes = entry.getAttributeNoThrow("excludeFolders");
                    syncHome = true;
                }
            }
            DataSet children = member(entry, "children");
            if (!isPresent(children)) continue;
            for (DataSet::Iterator child = children.begin(); !child.atEnd(); ++child)
                if (idOf(*child, id) && readsTrue(*child, "isEnabled", false)) templateById[id] = *child;
        }
    }
    DataSet homeSettings = member(member(templateSet, "foldersListTopic"), "homeFolderSettings");
    if (isPresent(homeSettings)) {
        // homeFolderSettings comes after the "myfiles" entry and overrides it. Its switch counts
        // even when absent, which reads as false, while the path and the exclusions replace the
        // earlier ones only if present.
        syncHome = readsTrue(homeSettings, "syncHomeFolder", false);
        if (isPresent(member(homeSettings, "localFolder"))) homeLocal = text(homeSettings, "localFolder");
        if (homeSettings.isExist("excludeFolders")) homeExcludes = homeSettings.getAttributeNoThrow("excludeFolders");
    }

    const bool hadList = isPresent(localList);
    if (!hadList) {
        DataSet topic = member(config, "multiFoldersListTopic");
        if (!isPresent(topic)) {
            config.setAttribute("multiFoldersListTopic", DataSet(DataSet::OBJ));
            // Fetched again after being set, so that topic is the object held by config; the list
            // added to it has to be part of what gets written. localList is fetched the same way
            // below.
            topic = config.getAttribute("multiFoldersListTopic");
        }
        topic.setAttribute("foldersList", DataSet(DataSet::LIST, "id"));
        localList = topic.getAttribute("foldersList");
    }
    std::map<long long, DataSet> localById;
    // The loop header does not advance because remove returns the next position. Every branch must
    // move the iterator itself, or the loop would not end.
    for (DataSet::Iterator it = localList.begin(); !it.atEnd();) {
        DataSet v = *it;
        long long id = 0;
        const bool hasId = idOf(v, id);
        // Filled in first, because the branches below compare the template's folder with this
        // value to detect a move.
        if (!isPresent(member(v, "localFolder"))) v.setAttribute("localFolder", DataSet(getLocalFolder(v).c_str()));
        if (syncHome && text(v, "scope") == "home") {
            // Cleared at the first home entry, so one entry at most takes the home settings. If it
            // is still set after the loop, the list had no home entry.
            syncHome = false;
            const std::string path = homeLocal.empty() ? buildLocalFolder(v) : homeLocal;
            // An explicit path that is refused leaves the entry as it was and keeps it in the
            // list. The default path is not checked here.
            if (!homeLocal.empty() && allowedTemplatePath(homeLocal).empty()) {
                ++it;
                continue;
            }
            v.setAttribute("fromTemplate", DataSet(true));
            v.setAttribute("isDefaultPath", DataSet(homeLocal.empty()));
            // Must be worked out before localFolder is overwritten, or the comparison would find
            // the new path on both sides. An entry that moved is passed to cacheWriter by its id.
            const bool changed = !isSameSharePath(path, text(v, "localFolder"));
            v.setAttribute("localFolder", DataSet(changePathToSharePath(path).c_str()));
            v.setAttribute("excludeFolders", homeExcludes);
            if (changed && cacheWriter && hasId) cacheWriter->insertToFoldersToDeleteTable(id);
            ++it;
            continue;
        }
        auto listed = hasId ? templateById.find(id) : templateById.end();
        if (listed != templateById.end()) {
            DataSet t = listed->second;
            v.setAttribute("isEnabled", DataSet(true));
            v.setAttribute("fromTemplate", DataSet(true));
            v.setAttribute("isDefaultPath", member(t, "isDefaultPath"));
            bool changed = false;
            DataSet templateLocal = member(t, "localFolder");
            if (isPresent(templateLocal)) {
                DataSet ownLocal = member(v, "localFolder");
                const std::string wanted = templateLocal.value("");
                // When the template's path is refused, the entry keeps its own folder but is still
                // enabled and marked as coming from the template.
                if ((!isPresent(ownLocal) || wanted != ownLocal.value("")) && !allowedTemplatePath(wanted).empty()) {
                    changed = !isSameSharePath(wanted, text(v, "localFolder"));
                    v.setAttribute("localFolder", DataSet(changePathToSharePath(wanted).c_str()));
                }
            } else {
                // With no folder in the template, the path is built from the template entry and
                // compared as plain text, without resolving either side.
                const std::string path = getLocalFolder(t);
                changed = path != text(v, "localFolder");
                v.setAttribute("localFolder", DataSet(path.c_str()));
            }
            // The entry's own exclusions survive when the template does not mention any, unlike in
            // the home branch, which sets them regardless.
            if (t.isExist("excludeFolders")) v.setAttribute("excludeFolders", t.getAttributeNoThrow("excludeFolders"));
            localById[id] = v;
            if (changed && cacheWriter) cacheWriter->insertToFoldersToDeleteTable(id);
            ++it;
            continue;
        }
        // An entry from an earlier join that the template no longer enables is dropped. The
        // device's own entries lack the mark and stay.
        if (readsTrue(v, "fromTemplate", false)) {
            it = localList.remove(it);
            continue;
        }
        if (hasId) localById[id] = v;
        ++it;
    }

    if (isPresent(templateList)) {
        auto addUnlisted = [&](DataSet entry) {
            long long id = 0;
            // An entry without an id cannot be matched with the list, so it is handed on each
            // time; the call may still refuse it for its path.
            if (!(idOf(entry, id) && localById.count(id))) addTemplateFolderToFoldersList(entry, localList, localById);
        };
        for (DataSet::Iterator it = templateList.begin(); !it.atEnd(); ++it) {
            DataSet s = *it;
            // A value that is neither "true" nor "false" counts as enabled here, but not in the
            // first pass. A missing isEnabled is off in both. An enabled parent is offered alone,
            // without its children.
            if (readsTrue(s, "isEnabled", true)) {
                addUnlisted(s);
                continue;
            }
            DataSet children = member(s, "children");
            if (!isPresent(children)) continue;
            for (DataSet::Iterator child = children.begin(); !child.atEnd(); ++child)
                if (readsTrue(*child, "isEnabled", true)) addUnlisted(*child);
        }
    }

    // syncHome survives only if no listed entry took the home settings. A sync that is not running
    // has nothing to restart.
    if (syncHome && running) handleCallTermSync("Folders list changed, sync is restarting", 0);
    // No list of the device's own and nothing joined: an empty one written
    // here would take in the home folder asked for at the switch-on, and
    // the device's own list, coming after, would replace it.
    if (!hadList && localList.begin().atEnd()) return;
    if (!db->setWithTransaction("/config/cloudsync", config))
        DlogFunc(DLOG_ERROR, "joinFoldersListAndTemplateList: the joined folders list was refused\n");
}

void CloudSync::setInvitationSettings(bool allowed, bool publicLinkAllowed) {
    // Compared before the members are overwritten. The event reads the members, so it must be
    // raised after both are set; repeating the same settings raises none.
    const bool changed = allowed != invitationsAllowed || publicLinkAllowed != invitationPublicLinkAllowed;
    invitationsAllowed = allowed;
    invitationPublicLinkAllowed = publicLinkAllowed;
    if (changed) onInvitationsAllowedModeChanged();
}

// Sends both flags whichever one changed, so a listener gets the full state from a single event.
void CloudSync::onInvitationsAllowedModeChanged() {
    DataSet event(DataSet::OBJ);
    event.setAttribute("invitationsAllowed", DataSet(invitationsAllowed));
    event.setAttribute("invitationPublicLinkAllowed", DataSet(invitationPublicLinkAllowed));
    ServerEvent("invitationsAllowedModeChanged").raiseEvent(event);
}
