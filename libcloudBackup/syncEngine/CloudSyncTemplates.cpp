// Settings the portal's template may prescribe: a setting's effective
// value, whether a template-derived folder entry still matches the
// template, and the text that tells one portal account from another.
#include "common/Dlog.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

#include <set>

namespace {

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// Passes a null set through as null, so look-ups can be chained without a test at each level.
DataSet member(const DataSet& ds, const char* name) {
    return isPresent(ds) ? ds.getAttributeNoThrow(name) : DataSet::NullDataSet;
}

bool isTrue(const DataSet& ds, const char* name) {
    DataSet value = member(ds, name);
    return isPresent(value) && value.boolValue(false);
}

std::string text(const DataSet& ds, const char* name) {
    DataSet value = member(ds, name);
    return isPresent(value) ? value.value("") : "";
}

// A missing id reads as 0, the same as a stored 0; where the difference matters, test for the
// member first.
long long idOf(const DataSet& entry) {
    DataSet id = member(entry, "id");
    return isPresent(id) ? id.intValue(0LL) : 0;
}

// Being a set, the result ignores order and duplicates: the lists a, b, a and b, a compare equal.
std::set<std::string> excludeSet(const DataSet& entry) {
    std::set<std::string> folders;
    FolderData::createExcludeFoldersList(folders, member(entry, "excludeFolders"));
    return folders;
}

}  // namespace

// Device id, a dot, then server name: 42 and "portal" give "42.portal". If either is missing the
// result is empty, never half an identity.
std::string CloudSync::getCurrentPortalSettings() {
    DataSet services = readConfig("/config/services");
    DataSet server = member(services, "serverName");
    DataSet device = member(services, "deviceUID");
    if (!isPresent(server) || !isPresent(device)) return "";
    return std::to_string(device.intValue(0)) + "." + server.value("");
}

// A local value marked overrideTemplate wins, then the template's value, then the local one
// without the mark. The result is null when neither place has the setting.
DataSet CloudSync::updateTemplateSetting(const char* name) {
    DataSet local = readConfig(std::string("/config/cloudsync/") + name);
    if (isPresent(local) && local.getAttribute("overrideTemplate").boolValue()) return local;
    DataSet prescribed = member(readConfig(templatePath), name);
    if (isPresent(prescribed)) return prescribed;
    return local;
}

// Expects two entries already matched by id, as only the entry's id is logged. Local folders are
// compared first, so a difference there hides one in the exclude lists from the log.
bool CloudSync::templateFolderEntryChanged(DataSet entry, DataSet templateEntry) {
    const long long id = idOf(entry);
    if (!isSameSharePath(getLocalFolder(templateEntry), getLocalFolder(entry))) {
        DlogFunc(DLOG_WARNING, "Attempt to change folder mapping for template folder id %lld\n", id);
        return true;
    }
    if (excludeSet(templateEntry) != excludeSet(entry)) {
        DlogFunc(DLOG_WARNING, "Attempt to change exclude folders for template folder id %lld\n", id);
        return true;
    }
    return false;
}

// True means that no conflict was found, not that a match was: it is also the answer for a folder
// not from the template, a template without a list and an id the list lacks. Home folders are
// checked against homeFolderSettings, others against the list.
bool CloudSync::sameAsTemplate(DataSet entry) {
    DataSet templateSet = readConfig(templatePath);
    DataSet topic = member(templateSet, "foldersListTopic");
    DataSet templateList = member(topic, "foldersList");
    if (text(entry, "scope") == "home") {
        DataSet home = member(topic, "homeFolderSettings");
        if (!isTrue(home, "syncHomeFolder")) return true;
        // A template localFolder that is present but empty demands the path buildLocalFolder
        // gives; one with text is compared as a share path. An entry without a path of its own
        // passes either way.
        if (home.isExist("localFolder")) {
            const std::string prescribed = text(home, "localFolder");
            const std::string own = text(entry, "localFolder");
            if (prescribed.empty() && !own.empty()) {
                if (getLocalFolder(entry) != buildLocalFolder(entry)) return false;
            } else if (!prescribed.empty() && !own.empty() && !isSameSharePath(prescribed, own)) {
                return false;
            }
        }
        // Exclude lists count only if the template has the member; an empty one there still
        // requires the entry's to be empty.
        if (home.isExist("excludeFolders")) return excludeSet(home) == excludeSet(entry);
        return true;
    }
    if (!isTrue(entry, "fromTemplate")) return true;
    if (!isPresent(templateList)) return true;
    const long long id = idOf(entry);
    // Disabled template entries never conflict. The id's presence is tested because idOf gives 0
    // for a missing one, which would match an entry that has no id either.
    auto changedFrom = [&](const DataSet& t) {
        return isTrue(t, "isEnabled") && isPresent(member(t, "id")) && idOf(t) == id &&
               templateFolderEntryChanged(entry, t);
    };
    // Looks at the top entries and their direct children, no deeper. Children are checked even
    // when their parent is disabled.
    for (DataSet::Iterator it = templateList.begin(); !it.atEnd(); ++it) {
        DataSet t = *it;
        if (changedFrom(t)) return false;
        DataSet children = member(t, "children");
        if (!isPresent(children)) continue;
        for (DataSet::Iterator child = children.begin(); !child.atEnd(); ++child)
            if (changedFrom(*child)) return false;
    }
    return true;
}
