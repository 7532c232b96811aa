/*
 * Answers a folder request with nested data sets, one level for each path component from the
 * expansion base down. execute checks the request, has expandOneLevel build each level and hangs
 * it under the matching entry of the level above. A level comes from the override's own expansion
 * or from the file system through getChildren; settleSubfolders then settles which folders can be
 * opened further, and entryDataSet turns each entry into its answer form. execute must set mAccess
 * from the session first, because the file reads are judged by it.
 */
#include "libmodules/FolderLister.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/NetworkSharesHandler.h"
#include "common/StringUtils.h"
#include "common/tBaseTimeDate.h"
#include "db/Schema.h"
#include "libmodules/FsUtilsFoldersExpander.h"

#include <algorithm>

namespace {

const char* const kFolderClass = "FSFolder";
const char* const kExpandedClass = "FSExpandedFolder";
const char* const kFolderTypeEnum = "FolderType";
const char* const kConstraintEnum = "FileSelectionConstraint";

bool absent(const DataSet& value) { return value == DataSet::NullDataSet; }

// An optional boolean member; def when absent or null.
bool optionalBool(const DataSet& params, const char* name, bool def) {
    // Covers a request without parameters, where there is no data set to ask for the member.
    if (absent(params)) return def;
    DataSet value = params.getAttributeNoThrow(name);
    return absent(value) ? def : value.boolValue();
}

// Splits at slashes and drops empty parts: "/a//b/" gives a and b, while "" and "/" both give an
// empty list.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

std::string joined(FolderLister::PathIter first, FolderLister::PathIter last) {
    std::string out;
    for (; first != last; ++first) out += "/" + *first;
    return out.empty() ? "/" : out;
}

DataSet newLevel() { return DataSet(DataSet::LIST, "name", nullptr, true); }

// The element of a level whose name is exactly name.
DataSet findByName(const DataSet& level, const std::string& name) {
    for (DataSet::Iterator it = level.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        DataSet entryName = entry.getAttributeNoThrow("name");
        if (!absent(entryName) && name == entryName.value("")) return entry;
    }
    return DataSet::NullDataSet;
}

}  // namespace

// These defaults leave an override only its three mapping methods to write.
void FolderLister::Override::setReqParams(const std::string&, DataSet) {}

bool FolderLister::Override::logicalToPhysical() { return true; }

void FolderLister::Override::stubFolderConsideration(const std::string&, DirEntry&) {}

std::string FolderLister::Override::modifyFullPathField(const std::string& folderPath, const std::string& name) {
    // execute passes a folder path that ends in a slash, so "/a/" and "b" give "/a/b".
    return folderPath + name;
}

FolderLister::FolderLister(Override* override, NetworkSharesHandler* sharesHandler, const char* rootName,
                           const char* rootDisplayName, DataExtender* dataExtender)
    : mOverride(override),
      mDataExtender(dataExtender),
      mRootName(rootName ? rootName : ""),
      mRootDisplayName(rootDisplayName ? rootDisplayName : ""),
      mConstraintText1(enumString(kConstraintEnum, 1)),
      mConstraintText2(enumString(kConstraintEnum, 2)),
      mFoldersExplorer(std::make_unique<FsUtilsFoldersExpander>()),
      mSharesHandler(sharesHandler) {}

FolderLister::~FolderLister() = default;

DataSet FolderLister::execute(const std::string&, const std::string&, const std::string& path, DataSet* params,
                              NASSession* session) {
    // Taken anew for each command, so that getChildren does not judge by the rights of the
    // previous session.
    mAccess = SessionFileAccess(session);
    const DataSet request = params ? *params : DataSet::NullDataSet;
    mOverride->setReqParams(path, request);
    // Done once per command, ahead of the isNetworkMount question that getChildren asks for each
    // entry.
    if (mSharesHandler) mSharesHandler->prepareDeviceIdCache();
    if (optionalBool(request, "withProps", false)) throw Exception("Extended properties are not supported");

    const DataSet pathValue = absent(request) ? DataSet::NullDataSet : request.getAttributeNoThrow("path");
    std::string requestPath;
    if (absent(pathValue) || !StringUtils::sanitizePath(pathValue.value(""), requestPath))
        throw Exception("Invalid path argument");
    // Without expandFrom the base is the whole path and a single level is listed. With path
    // "/a/b/c" and expandFrom "/a" the answer nests three levels: /a, /a/b and /a/b/c.
    std::string basePath = requestPath;
    const DataSet expandFrom = absent(request) ? DataSet::NullDataSet : request.getAttributeNoThrow("expandFrom");
    if (!absent(expandFrom)) basePath = expandFrom.value(requestPath.c_str());

    std::vector<std::string> requestNames = components(requestPath);
    // Paths of fewer than two components are not checked here. The root name has no place in the
    // file system, so it is skipped before the mapping.
    if (requestNames.size() >= 2 && mOverride->logicalToPhysical()) {
        PathIter first = requestNames.begin() + (mRootName.empty() ? 0 : 1);
        std::string physical;
        FSUtils::FileInfo info;
        // A folder the client's user cannot reach answers as a missing one, so
        // that the answer does not tell whether it exists.
        if (!mOverride->logicalToPhysicalPath(first, requestNames.end(), physical) ||
            !mAccess.mayStat(physical) || !mFoldersExplorer->getFileInfo(physical, info)) {
            // The request falls back to the top level instead of failing. The base is reset with
            // it, since a base longer than the now empty path would be refused below.
            requestPath = "/";
            basePath = "/";
            requestNames.clear();
        }
    }

    const bool withFiles = optionalBool(request, "withFiles", false);
    const bool forCloudSync = optionalBool(request, "forCloudSync", false);
    const bool onlyFiles = optionalBool(request, "onlyFiles", false);
    if (withFiles && onlyFiles)
        throw Exception("Wrong list parameters - 'files and folders' and 'only files' cannot be combined");
    // An explicit false for withFiles asks for folders only and contradicts onlyFiles; a missing
    // member does not. onlyFiles is true only when there is a request, so the member can be asked
    // for here.
    if (onlyFiles && !absent(request.getAttributeNoThrow("withFiles")) && !withFiles)
        throw Exception("Wrong list parameters - 'only folders' and 'only files' cannot be combined");

    const std::vector<std::string> baseNames = components(basePath);
    // The sizes are compared first, which keeps std::equal from reading past requestNames.
    // Comparing whole components means that "/a" is no base of "/ab".
    if (baseNames.size() > requestNames.size() ||
        !std::equal(baseNames.begin(), baseNames.end(), requestNames.begin()))
        throw Exception("The expansion base is not a subset of the path");

    std::string folderPath = "/";
    for (const std::string& name : baseNames) folderPath += name + "/";
    size_t position = baseNames.size();
    DataSet answer;
    DataSet leadingEntry;
    // At the top of each round, position is the number of components above the level to list,
    // folderPath is their path with a closing slash, and leadingEntry is the entry that the new
    // level belongs under.
    for (;;) {
        const bool atEnd = position == requestNames.size();
        Filter filter;
        // Files are wanted in the last level only; the levels above it just lead there.
        filter.withFiles = withFiles && atEnd;
        filter.forCloudSync = forCloudSync;
        filter.onlyFiles = onlyFiles;
        const PathIter walk = requestNames.begin() + static_cast<long>(position);
        DataSet level = expandOneLevel(requestNames.begin(), walk, folderPath, filter);
        if (absent(level)) throwInaccessible(requestNames.begin(), walk);
        if (absent(answer)) {
            answer = level;
        } else {
            // An entry that carries its children changes to the expanded class. The next name is
            // then looked up in the set that setAttribute returns, not in the one passed in.
            leadingEntry.setTypeData(kExpandedClass, false);
            level = leadingEntry.setAttribute("children", level);
        }
        if (atEnd) return answer;
        leadingEntry = findByName(level, requestNames[position]);
        ++position;
        // walk still points at the name just looked for, so walk + 1 puts that name into the
        // message: if b is missing below a, the text names "/a/b".
        if (absent(leadingEntry) || !isExpandable(leadingEntry)) throwInaccessible(requestNames.begin(), walk + 1);
        folderPath += requestNames[position - 1] + "/";
    }
}

DataSet FolderLister::expandOneLevel(PathIter first, PathIter last, const std::string& folderPath,
                                     const Filter& filter) {
    if (!mRootName.empty()) {
        // Above the file system there is one made-up entry, the root itself. It is reported as
        // having sub-folders without a look.
        if (first == last) {
            DataSet level = newLevel();
            DataSet root(DataSet::OBJ, kFolderClass);
            root.setAttribute("name", DataSet(mRootName.c_str()));
            if (!mRootDisplayName.empty()) root.setAttribute("displayName", DataSet(mRootDisplayName.c_str()));
            root.setAttribute("type", DataSet("folder"));
            root.setAttribute("fullpath", DataSet(("/" + mRootName).c_str()));
            root.setAttribute("hasSubfolders", DataSet(true));
            level.add(root, -1, true);
            return level;
        }
        if (*first != mRootName) throw Exception(StringUtils::formatString(0, "Path must start with %s", mRootName.c_str()));
        // From here on the range holds only the components below the root, as the override expects
        // them, and may be empty.
        ++first;
    }
    std::vector<DirEntry> entries;
    std::vector<std::string> types;
    const bool logicallyExpanded = mOverride->logicalExpansion(first, last, filter, entries, types);
    if (logicallyExpanded) {
        extendChildrensList(entries, types);
    } else {
        // A missing volume gives an empty level, not the null data set, so execute shows it as an
        // empty folder instead of throwing.
        if (!isVolumeAvailable(first, last)) return newLevel();
        std::string physical;
        if (!mOverride->logicalToPhysicalPath(first, last, physical) || !getChildren(physical, filter, entries))
            return DataSet::NullDataSet;
        // The index moves on only when an entry stays, because erase shifts the next entry into
        // the freed place.
        for (size_t i = 0; i < entries.size();) {
            if (mOverride->modifyEntry(first, last, entries[i]))
                entries.erase(entries.begin() + static_cast<long>(i));
            else
                ++i;
        }
    }
    // Must come before the entries are converted: entryDataSet reads hasSubfolders from the count
    // settled here.
    if (!settleSubfolders(first, last, filter, entries)) return DataSet::NullDataSet;

    DataSet level = newLevel();
    auto typeIter = types.begin();
    for (const DirEntry& entry : entries) {
        std::string type;
        if (logicallyExpanded) {
            // Types pair with entries by order. If they run out, the failure is logged and the
            // entry gets the general type for its kind.
            if (typeIter == types.end()) {
                DlogFunc(DLOG_ERROR, "Assertion: \"%s\" failed on %s:%d %s\n",
                         "!logicallyExpanded || logTypeIter!=typeList.end()", "FolderLister", 236, "expandOneLevel");
                stack_trace();
                type = getItemType(entry.info.type);
            } else {
                type = *typeIter++;
            }
        } else {
            type = entry.typeText.empty() ? getItemType(entry.info.type) : entry.typeText;
        }
        // The type iterator has already moved on at this point, so leaving an entry out does not
        // shift the types of those after it.
        if (filter.forCloudSync && entry.name == "backups") continue;
        level.add(entryDataSet(entry, folderPath, type), -1, true);
    }
    return level;
}

bool FolderLister::settleSubfolders(PathIter first, PathIter last, const Filter& filter,
                                    std::vector<DirEntry>& entries) {
    for (DirEntry& entry : entries) {
        // Only folders with an unknown count need the costly look inside. A folder with 5 hard
        // links already has the count 3.
        if (entry.info.type != FSUtils::DIR_TYPE || entry.info.extraLinks >= 0) continue;
        std::vector<std::string> below(first, last);
        below.push_back(entry.name);
        std::vector<DirEntry> subEntries;
        std::vector<std::string> subTypes;
        bool found;
        // The sub-level is asked for the same way as the level itself: first the override,
        // including missing volumes, then the file system.
        if (mOverride->logicalExpansion(below.begin(), below.end(), filter, subEntries, subTypes)) {
            extendChildrensList(subEntries, subTypes);
            found = !subEntries.empty();
        } else {
            std::string physical;
            // One folder that cannot be mapped makes expandOneLevel return the null data set for
            // the whole level.
            if (!mOverride->logicalToPhysicalPath(below.begin(), below.end(), physical)) return false;
            found = hasChildren(physical);
        }
        // Only the sign is used later, so 1 stands for any number of sub-folders.
        entry.info.extraLinks = found ? 1 : 0;
    }
    return true;
}

DataSet FolderLister::entryDataSet(const DirEntry& entry, const std::string& folderPath, const std::string& type) {
    DataSet out(DataSet::OBJ, kFolderClass);
    out.setAttribute("name", DataSet(entry.name.c_str()));
    if (!entry.displayName.empty()) out.setAttribute("displayName", DataSet(entry.displayName.c_str()));
    out.setAttribute("type", DataSet(type.c_str()));
    out.setAttribute("fullpath", DataSet(mOverride->modifyFullPathField(folderPath, entry.name).c_str()));
    // Folders alone carry hasSubfolders and files alone carry size; empty texts and a zero
    // constraint are left out of the answer.
    if (entry.info.type == FSUtils::DIR_TYPE) out.setAttribute("hasSubfolders", DataSet(entry.info.extraLinks > 0));
    if (entry.info.type == FSUtils::FILE_TYPE)
        out.setAttribute("size", DataSet(static_cast<long long>(entry.info.size)));
    out.setAttribute("modificationTime", DataSet(tDateTime(entry.info.writeTime).strVal(true).c_str()));
    if (entry.constraint != 0) out.setAttribute("constraint", DataSet(getConstraintStr(entry.constraint).c_str()));
    if (!entry.parentShare.empty()) out.setAttribute("parentshare", DataSet(entry.parentShare.c_str()));
    return out;
}

bool FolderLister::getChildren(const std::string& physicalPath, const Filter& filter, std::vector<DirEntry>& entries) {
    // The daemon reads as root: a level the client's user may not read is
    // not shown to it.
    if (!mAccess.mayRead(physicalPath)) return false;
    std::string name;
    int rc = mFoldersExplorer->openFolderAndGetFirstFile(physicalPath, name);
    if (rc < 0) {
        mFoldersExplorer->closeFolder();
        return false;
    }
    // Ensures exactly one slash before the name: "/" stays as it is and "/home" becomes "/home/".
    const std::string prefix = physicalPath + (!physicalPath.empty() && physicalPath.back() == '/' ? "" : "/");
    for (; rc > 0; rc = mFoldersExplorer->getNextFileInFolder(name)) {
        const std::string fullPath = prefix + name;
        if (!mAccess.mayRead(fullPath)) {
            DlogFunc(DLOG_DEBUG, "No Permissions to backup and show %s\n", fullPath.c_str());
            continue;
        }
        // Counts the entries kept, so files dropped by the filter do not use up the limit. The
        // shortened level still counts as a success.
        if (entries.size() >= static_cast<size_t>(kMaxEntries)) {
            DlogFunc(DLOG_DEBUG, "Could not display more than %d entries in directory\n", kMaxEntries);
            break;
        }
        DirEntry entry;
        entry.name = name;
        entry.fullPath = fullPath;
        // An entry whose data cannot be read, such as one deleted meanwhile, is left out without
        // failing the level.
        if (!mFoldersExplorer->getFileInfo(fullPath, entry.info)) continue;
        if (mSharesHandler && mSharesHandler->isNetworkMount(static_cast<long>(entry.info.dev))) continue;
        if (entry.info.type == FSUtils::DIR_TYPE) {
            // The override must see the entry before push_back, which stores a copy.
            mOverride->stubFolderConsideration(fullPath, entry);
            if (!filter.onlyFiles) entries.push_back(entry);
        } else if (filter.withFiles || filter.onlyFiles) {
            entries.push_back(entry);
        }
    }
    // Needed after the break at the limit too, when the cursor has not reached the end.
    mFoldersExplorer->closeFolder();
    return true;
}

bool FolderLister::hasChildren(const std::string& physicalPath) {
    std::string name;
    // A folder that cannot be opened gives a negative result; the loop is then skipped and the
    // answer is false.
    int rc = mFoldersExplorer->openFolderAndGetFirstFile(physicalPath, name);
    const std::string prefix = physicalPath + (!physicalPath.empty() && physicalPath.back() == '/' ? "" : "/");
    bool found = false;
    for (int looked = 0; rc > 0; rc = mFoldersExplorer->getNextFileInFolder(name)) {
        // The test falls on the eleventh entry: exactly ten plain files answer false, while eleven
        // answer true without a look at the last.
        if (looked == 10) {
            // Ten entries without a folder: too many to look at all.
            found = true;
            break;
        }
        ++looked;
        FSUtils::FileInfo info;
        if (mFoldersExplorer->getFileInfo(prefix + name, info) && info.type == FSUtils::DIR_TYPE) {
            found = true;
            break;
        }
    }
    mFoldersExplorer->closeFolder();
    return found;
}

bool FolderLister::isExpandable(DataSet entry) {
    DataSet type = entry.getAttributeNoThrow("type");
    // An entry without a type counts as expandable. Ordinal 3 is the type getItemType gives to
    // everything but folders.
    return absent(type) || enumString(kFolderTypeEnum, 3) != type.value("");
}

std::string FolderLister::getItemType(int fileType) {
    return enumString(kFolderTypeEnum, fileType == FSUtils::DIR_TYPE ? 1 : 3);
}

std::string FolderLister::getConstraintStr(int constraint) {
    if (constraint == 1) return mConstraintText1;
    if (constraint == 2) return mConstraintText2;
    // entryDataSet does not ask for 0, so a new ordinal needs its text added here or the whole
    // listing fails.
    throw Exception("Folder lister bug: new constraint");
}

void FolderLister::throwInaccessible(PathIter first, PathIter last) {
    throw Exception(StringUtils::formatString(0, "The path \"%s\" does not exist or is currently not accessible.",
                                        joined(first, last).c_str()));
}

bool FolderLister::isVolumeAvailable(PathIter first, PathIter last) {
    // The first component below the root is taken as the volume name. At the top, or without an
    // extender, there is nothing to check.
    if (first == last || !mDataExtender) return true;
    return !mDataExtender->isVolumeOffline(*first);
}

void FolderLister::extendChildrensList(std::vector<DirEntry>& entries, std::vector<std::string>& types) {
    // The extender has to keep both lists in step, since expandOneLevel pairs them by order.
    if (mDataExtender) mDataExtender->addSelectedMissingDrives(entries, types);
}
