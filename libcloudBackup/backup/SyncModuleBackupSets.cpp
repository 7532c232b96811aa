// The backup sets as data: the main set as the union of the enabled sets,
// the clean-up of configured sets against the logical file system and the
// disk, the schema checks of names and filter rules, and the effective
// policy made of the device's own sets and the template's.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBTransaction.h"
#include "db/DataSetCompare.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libcloudBackup/backupSets/BackupMountRecord.h"
#include "libcloudBackup/backupSets/BackupUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// Joined to the name of a template set when joinBackupSets clones it, so a set called "Docs" shows
// up as "Template - Docs" and can be told apart from a set of the device.
const char kTemplatePrefix[] = "Template - ";

// NullDataSet stands for "not there" throughout; memberOf returns it, so a missing member is
// tested with this and not with a pointer check.
bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }

bool isList(const DataSet& data) { return !isNull(data) && data.isType(DataSet::LIST); }

// False for a missing list and for an empty one alike, so a set with an empty rule list is handled
// as a set without rules.
bool hasElements(const DataSet& list) { return isList(list) && !list.isEmptyList(); }

// An entry without a name gives an empty string, so two unnamed entries count as having the same
// name in childNamed.
std::string nameOf(const DataSet& entry) {
    DataSet name = SyncModule::memberOf(entry, "name");
    return isNull(name) ? std::string() : std::string(name.value(""));
}

// The element of a "children" list whose name is exactly name.
DataSet childNamed(const DataSet& children, const std::string& name) {
    if (!isList(children)) return DataSet::NullDataSet;
    // With duplicate names the first one in list order wins.
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it)
        if (nameOf(*it) == name) return *it;
    return DataSet::NullDataSet;
}

// An entry without the flag counts as not included.
bool isIncluded(const DataSet& entry) { return entry.getBoolValueIfExist("isIncluded", false); }

// Absent on both sides counts as equal.
bool sameRules(const DataSet& a, const DataSet& b) {
    // One side absent and the other present is a difference, even if the present list is empty.
    if (isNull(a) || isNull(b)) return isNull(a) == isNull(b);
    return equal(a, b, true, true);
}

// The format must hold exactly one %s, because text is the only argument passed on.
void debugTrace(const char* format, const std::string& text) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, format, text.c_str());
}

// Adds a slash only when the folder does not end in one: "/" and "docs" give "/docs", "/photo" and
// "raw" give "/photo/raw".
std::string childPath(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The "leftType" an operator must have for a field of "File"; null for a
// field that is not checked.
const char* requiredLeftType(const std::string& field) {
    // Example: a rule on FileSize passes verifyBackupSets only with an operator whose class
    // declares "int" as its leftType; one that declares "str" is refused.
    if (field == "FileName" || field == "PathName" || field == "FileType") return "str";
    if (field == "FileSize") return "int";
    if (field == "LastModified") return "date";
    return nullptr;
}

}  // namespace

// Accepts null and non-object input and answers null, which lets callers nest lookups such as set,
// tree, children without testing each step.
DataSet SyncModule::memberOf(const DataSet& object, const char* name) {
    if (isNull(object) || !object.isType(DataSet::OBJ) || !object.isExist(name)) return DataSet::NullDataSet;
    return object.get(name);
}

// Starts from a root that is excluded and has no rules, then merges the enabled sets into it one
// after the other. If sets is not a list, the result is just that bare root, which selects
// nothing.
void SyncModule::createMainBackupSet(DataSet& out, DataSet sets) {
    out = DataSet(DataSet::OBJ, "BackupSet");
    out.setAttribute("name", DataSet("mainBackupSet"));
    out.setAttribute("comment", DataSet("Main backup set"));
    out.setAttribute("isEnabled", DataSet(true));
    DataSet root(DataSet::OBJ, "DirEntry");
    root.setAttribute("name", DataSet("root"));
    root.setAttribute("isIncluded", DataSet(false));
    out.setAttribute("directoryTree", root);
    // The merge below writes through this handle and not through the local root, and counts on the
    // changes showing up in out.
    DataSet mainRoot = out.get("directoryTree");
    if (isList(sets)) {
        for (DataSet::Iterator it = sets.begin(); !it.atEnd(); ++it) {
            DataSet set = *it;
            // A set without an isEnabled flag is skipped like a disabled one.
            if (!set.isType(DataSet::OBJ) || !set.getBoolValueIfExist("isEnabled", false)) continue;
            DataSet source = memberOf(set, "directoryTree");
            if (isNull(source) || !source.isType(DataSet::OBJ)) continue;
            DataSet rules = memberOf(set, "filterRules");
            DataSet function = memberOf(set, "booleanFunction");
            DataSet inheritedRules = memberOf(mainRoot, "filterRules");
            addElementToBackupSet(source, rules, isNull(function) ? std::string() : function.value(""), mainRoot,
                                  true, isIncluded(mainRoot), isNull(inheritedRules) ? inheritedRules
                                                                                     : inheritedRules.clone());
        }
    }
    // Merging makes a node for source entries even when they end up equal to their parent. Pruning
    // waits until the last set is in, then drops those nodes.
    removeUnneededElements(mainRoot);
}

// Walks the source tree and the merged tree side by side: finds or creates the merged entry of the
// same name, applies the set to it with setBackupSetNode, then descends into the source's
// children. The inherited arguments hold the state the parent had before this set touched it, and
// a newly created entry starts from that state.
void SyncModule::addElementToBackupSet(DataSet& source, DataSet& setRules, std::string booleanFunction,
                                       DataSet& parent, bool isRoot, bool inheritedIncluded, DataSet inheritedRules) {
    DataSet entry = parent;
    if (!isRoot) {
        const std::string name = nameOf(source);
        entry = childNamed(memberOf(parent, "children"), name);
        if (isNull(entry)) {
            DataSet created(DataSet::OBJ, "DirEntry");
            created.setAttribute("name", DataSet(name.c_str()));
            // Takes the parent's earlier state, not its present one. This keeps what former sets
            // selected here, while the current set's own choice is applied afterwards from the
            // source entry.
            created.setAttribute("isIncluded", DataSet(inheritedIncluded));
            // Copied only when the entry is created; an entry that an earlier set already brought
            // in keeps the marking it has.
            if (source.getBoolValueIfExist("isTemplate", false)) created.setAttribute("isTemplate", DataSet(true));
            if (!isNull(inheritedRules)) created.setAttribute("filterRules", inheritedRules);
            if (!isList(memberOf(parent, "children")))
                parent.setAttribute("children", DataSet(DataSet::LIST, "name"));
            DataSet children = parent.get("children");
            // Continues on the element as stored in the list, reached by the index that add
            // returns, so that the later changes land in the tree.
            entry = children.get(children.add(created, -1, true));
        }
    }
    // Must be read before setBackupSetNode. Example: a set includes "photo" but excludes
    // "photo/raw". "photo" was excluded so far, so "raw" is created excluded and stays so. Read
    // afterwards, the flag would be true and "raw" would wrongly be created as included.
    const bool wasIncluded = isIncluded(entry);
    DataSet rulesBefore = memberOf(entry, "filterRules");
    // Cloned because setBackupSetNode adds to the entry's rule list in place or removes it, and
    // the children need the list as it was.
    if (!isNull(rulesBefore)) rulesBefore = rulesBefore.clone();
    // Not deep: merged children that the source names too are left out here, since the loop below
    // visits them with their own source entry.
    setBackupSetNode(source, setRules, booleanFunction, entry, false);
    DataSet sourceChildren = memberOf(source, "children");
    if (!isList(sourceChildren)) return;
    for (DataSet::Iterator it = sourceChildren.begin(); !it.atEnd(); ++it) {
        DataSet child = *it;
        if (!child.isType(DataSet::OBJ)) continue;
        // Each child gets its own clone, as a new entry stores the list and later merges append to
        // it; a shared list would leak rules between siblings.
        addElementToBackupSet(child, setRules, booleanFunction, entry, false, wasIncluded,
                              isNull(rulesBefore) ? rulesBefore : rulesBefore.clone());
    }
}

// Widens node by what the set selects at source; an excluded source changes nothing. An included
// node without rules takes everything, so rules are only added where they can widen the selection.
// Afterwards the change is carried down to merged children that the source does not mention.
void SyncModule::setBackupSetNode(DataSet& source, DataSet& setRules, std::string booleanFunction, DataSet& node,
                                  bool deep) {
    if (isIncluded(source)) {
        // A set without rules selects everything here, which makes any rules gathered from earlier
        // sets pointless, so they are dropped.
        if (!hasElements(setRules)) {
            if (node.isExist("filterRules")) node.remove("filterRules");
        } else if (!(isIncluded(node) && isNull(memberOf(node, "filterRules")))) {
            // Reached when the node is excluded or already limited by rules. A node that is
            // included without rules skips this block, because adding rules would narrow it.
            if (!isList(memberOf(node, "filterRules"))) node.setAttribute("filterRules", DataSet(DataSet::LIST));
            DataSet nodeRules = node.get("filterRules");
            // The rules in a node's list act as alternatives, so an AND set must go in as one
            // unit. Two rules under AND add a single operatorAnd holding both, while two rules
            // without AND add two separate entries. A single rule needs no group.
            if (setRules.listLenGreaterThan(1) && booleanFunction == "AND") {
                DataSet group(DataSet::OBJ, "operatorAnd");
                group.setAttribute("filterRules", DataSet(DataSet::LIST));
                DataSet groupRules = group.get("filterRules");
                for (DataSet::Iterator it = setRules.begin(); !it.atEnd(); ++it)
                    if (!(*it).hasUUID() || isNull(groupRules.getByUUID((*it).getUUIDstr()))) groupRules.add(*it);
                nodeRules.add(group);
            } else {
                // A rule whose UUID is already in the node's list is not added twice; a rule
                // without a UUID cannot be matched and is added regardless.
                for (DataSet::Iterator it = setRules.begin(); !it.atEnd(); ++it)
                    if (!(*it).hasUUID() || isNull(nodeRules.getByUUID((*it).getUUIDstr()))) nodeRules.add(*it);
            }
        }
        // Has to follow the rule handling above. Set earlier, the flag would make an excluded node
        // without rules look like one that takes everything, and the set's rules would be lost.
        if (!isIncluded(node)) node.setAttribute("isIncluded", DataSet(true));
    }
    DataSet children = memberOf(node, "children");
    if (!isList(children)) return;
    DataSet sourceChildren = memberOf(source, "children");
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
        DataSet sub = *it;
        if (!sub.isType(DataSet::OBJ)) continue;
        // Example: an earlier set brought in "photo/raw", and this one names only "photo"; "raw"
        // then follows "photo". Once deep, source stays the same while node moves down, so its
        // child names belong to another level and must not be compared.
        if (!deep && !isNull(childNamed(sourceChildren, nameOf(sub)))) continue;
        setBackupSetNode(source, setRules, booleanFunction, sub, true);
    }
}

// Drops entries that say nothing beyond their parent. Works from the bottom up, so a chain of
// equal folders collapses in one pass. Returns true if an entry was removed at any level below.
bool SyncModule::removeUnneededElements(DataSet& entry) {
    DataSet children = memberOf(entry, "children");
    if (!isList(children)) return false;
    bool removed = false;
    for (DataSet::Iterator it = children.begin(); !it.atEnd();) {
        DataSet child = *it;
        if (!child.isType(DataSet::OBJ)) {
            ++it;
            continue;
        }
        // The call stands before the "or" so that it runs even when something was removed already.
        if (hasElements(memberOf(child, "children"))) removed = removeUnneededElements(child) || removed;
        // An empty children list would otherwise keep the entry, as the test below asks for no
        // such member at all.
        if (child.isExist("children") && !hasElements(child.get("children"))) child.remove("children");
        // An entry that still has children stays even if it equals its parent, because it carries
        // the path to them: an included "raw" with an excluded "old" below it is needed.
        if (!child.isExist("children") && isIncluded(child) == isIncluded(entry) &&
            sameRules(memberOf(child, "filterRules"), memberOf(entry, "filterRules"))) {
            debugTrace("Remove element %s from backup tree. this element has the same value as its father\n",
                       nameOf(child));
            // remove hands back the iterator to go on with, hence no increment on this path.
            it = children.remove(it);
            removed = true;
            continue;
        }
        ++it;
    }
    if (children.isEmptyList()) entry.remove("children");
    return removed;
}

// Cleans in two stages: share entries against mShareList, then the folders below a known share
// against the disk. Returns true if a set was changed.
bool SyncModule::removeDeletedElementsInBackupSets(DataSet& sets, bool strict) {
    // Held for the whole pass, since the share list and the share map are consulted for every
    // share entry.
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    if (!isList(sets)) return false;
    // Loaded once and handed down the recursion, so the pass judges absent volumes by one and the
    // same record.
    const BackupMountRecord mounts(BackupMountRecord::defaultFile());
    bool removed = false;
    for (DataSet::Iterator set = sets.begin(); !set.atEnd(); ++set) {
        DataSet tree = memberOf(*set, "directoryTree");
        // A set without a tree or without share entries has nothing to
        // clean; the sets after it still get cleaned.
        DataSet shares = memberOf(tree, "children");
        if (!isList(shares)) continue;
        bool setChanged = false;
        for (DataSet::Iterator it = shares.begin(); !it.atEnd();) {
            DataSet entry = *it;
            const std::string share = nameOf(entry);
            // An empty share list is no news of the shares: it never empties
            // a set, which the next backup would turn into deletions.
            if (mBackupMapsUpdated && !mShareList.empty() &&
                std::find(mShareList.begin(), mShareList.end(), share) == mShareList.end()) {
                debugTrace("Remove entry with share %s\n", share);
                it = shares.remove(it);
                setChanged = true;
                continue;
            }
            // A share whose own folder is not there (a volume not mounted)
            // says nothing of the folders below it.
            auto found = mShareMap.find(share);
            // A share that has no entry in the map has no known disk path, so its folders are kept
            // unchecked.
            if (found != mShareMap.end() &&
                FSUtils::getItemPresence(found->second.mSharePath.c_str()) == FSUtils::ITEM_PRESENT &&
                removeDeletedElementsInShare(entry, found->second.mSharePath, found->first, strict, mounts))
                setChanged = true;
            ++it;
        }
        if (setChanged) {
            // Needed only after a removal: with an entry gone, its parent may now equal the
            // grandparent, or the tree may be left with an empty children list.
            removeUnneededElements(tree);
            removed = true;
        }
    }
    return removed;
}

// Checks only the folders named in the tree, not the whole disk. The disk path grows with the
// depth: "/volume1/photo" and the child "raw" are looked up as "/volume1/photo/raw". An entry goes
// only if its item is reported missing and does not lie on an absent volume.
bool SyncModule::removeDeletedElementsInShare(DataSet& entry, std::string sharePath, std::string shareName,
                                              bool strict, const BackupMountRecord& mounts) {
    DataSet children = memberOf(entry, "children");
    if (!isList(children)) return false;
    bool removed = false;
    for (DataSet::Iterator it = children.begin(); !it.atEnd();) {
        DataSet child = *it;
        const std::string name = nameOf(child);
        const std::string diskPath = childPath(sharePath, name);
        const FSUtils::ItemPresence presence = FSUtils::getItemPresence(diskPath.c_str());
        if (presence == FSUtils::ITEM_PRESENT) {
            if (isList(memberOf(child, "children"))) {
                removed =
                    removeDeletedElementsInShare(child, diskPath, childPath(shareName, name), strict, mounts) ||
                    removed;
                // A folder that exists keeps its entry even when everything below it was removed,
                // because its own flag and rules still count.
                if (child.isExist("children") && !hasElements(child.get("children"))) child.remove("children");
            }
            ++it;
        } else if (presence == FSUtils::ITEM_MISSING && !mounts.onAbsentVolume(diskPath)) {
            debugTrace("Remove entry with path %s\n", diskPath);
            // The entries below go with it, so nothing under a missing folder is looked up.
            it = children.remove(it);
            removed = true;
        } else {
            // Unreadable (EACCES, EIO, a stale mount) or a vanished mount:
            // nothing says the folder is gone.
            if (gDLevel & DBG_BACKUP)
                DlogFunc(DLOG_DEBUG, "Keep entry with path %s: %s\n", diskPath.c_str(),
                         presence == FSUtils::ITEM_MISSING ? "volume not mounted" : std::strerror(errno));
            // The whole branch is kept as it is; its children are not looked up in this pass.
            ++it;
        }
    }
    if (children.isEmptyList()) entry.remove("children");
    return removed;
}

// Only the value lists of IsOneOfOperator rules are touched. Returns true if a list was rewritten.
bool SyncModule::removeDuplicateElementsInBackupSets(DataSet& sets) {
    if (!isList(sets)) return false;
    bool rewritten = false;
    for (DataSet::Iterator set = sets.begin(); !set.atEnd(); ++set) {
        DataSet rules = memberOf(*set, "filterRules");
        if (!isList(rules)) continue;
        for (DataSet::Iterator rule = rules.begin(); !rule.atEnd(); ++rule) {
            DataSet op = memberOf(*rule, "operator");
            if (isNull(op) || !op.isType(DataSet::OBJ) || std::strcmp(op.getClass() ? op.getClass() : "",
                                                                      "IsOneOfOperator") != 0)
                continue;
            DataSet right = memberOf(op, "right");
            if (!isList(right)) continue;
            std::set<std::string> values;
            bool repeated = false;
            // insert reports false in second for a value already seen, which marks the list as
            // having repeats.
            for (DataSet::Iterator value = right.begin(); !value.atEnd(); ++value)
                if (!values.insert((*value).value("")).second) repeated = true;
            if (!repeated) continue;
            DataSet distinct(DataSet::LIST);
            // The set iterates in sorted order, so a rewritten list loses its former order: "b",
            // "a", "b" becomes "a", "b". Lists without repeats keep theirs.
            for (const std::string& value : values) distinct.add(DataSet(value.c_str()));
            op.setAttribute("right", distinct);
            rewritten = true;
        }
    }
    return rewritten;
}

// Stops at the first violation, leaves its message in tx and returns false. Sets that are not a
// list, and a set without rules, have nothing to check and pass.
bool SyncModule::verifyBackupSets(DataSet sets, DBTransaction* tx) {
    if (!isList(sets)) return true;
    SchemaClass* fileClass = mDB->getSchema()->getClass("File");
    for (DataSet::Iterator set = sets.begin(); !set.atEnd(); ++set) {
        if (nameOf(*set).find('/') != std::string::npos) {
            tx->setError("Invalid backup set settings : Invalid character '/' was found in name");
            return false;
        }
        DataSet rules = memberOf(*set, "filterRules");
        if (!isList(rules)) continue;
        for (DataSet::Iterator it = rules.begin(); !it.atEnd(); ++it) {
            DataSet rule = *it;
            DataSet className = memberOf(rule, "className");
            const std::string classText = isNull(className) ? std::string() : className.value("");
            if (classText != "File") {
                tx->setErrorFmt("Invalid className %s in filter rule", classText.c_str());
                return false;
            }
            DataSet fieldName = memberOf(rule, "fieldName");
            const std::string field = isNull(fieldName) ? std::string() : fieldName.value("");
            try {
                // Called for its exception alone: an unknown field throws DBException, which
                // becomes the error message below.
                fileClass->getField(field);
            } catch (const DBException&) {
                tx->setErrorFmt("Invalid fieldName %s in filter rule", field.c_str());
                return false;
            }
            DataSet op = memberOf(rule, "operator");
            const char* opClass = isNull(op) ? nullptr : op.getClass();
            const std::string leftType = mDB->getSchema()->getClass(opClass ? opClass : "")->getMeta("leftType", nullptr);
            const char* required = requiredLeftType(field);
            // Fields for which requiredLeftType gives null accept an operator of any type.
            if (required && leftType != required) {
                tx->setErrorFmt("Invalid operator type %s for fieldName %s in filter rule", leftType.c_str(),
                                field.c_str());
                return false;
            }
        }
    }
    return true;
}

// Makes one FilterRule for each rule and ties the two together. The vector owns the objects and
// must outlive any use of the sets through filterObj.
void SyncModule::createFilterRules(DataSet& sets, FilterRulesVec& rules) {
    if (!isList(sets)) return;
    for (DataSet::Iterator set = sets.begin(); !set.atEnd(); ++set) {
        DataSet setRules = memberOf(*set, "filterRules");
        if (!isList(setRules)) continue;
        for (DataSet::Iterator it = setRules.begin(); !it.atEnd(); ++it) {
            DataSet rule = *it;
            rules.push_back(std::make_unique<FilterRule>(rule));
            // A bare pointer. It stays valid while the vector grows, since only the unique_ptr
            // moves and not the FilterRule it holds.
            rule.setObject("filterObj", rules.back().get());
        }
    }
}

// Builds the policy in force: the device's own sets get their rule objects first, then the
// template's sets are joined in. Returns null when there are no backup settings.
DataSet SyncModule::createAllFilterRules(FilterRulesVec& rules) {
    DataSet settings = mDB->get(mBackupSettingsPath, nullptr, false, false);
    if (isNull(settings)) return DataSet::NullDataSet;
    DataSet own = memberOf(settings, "backupPolicy");
    if (isNull(own)) {
        // An empty policy gives the template's sets something to be joined into when the device
        // has none of its own.
        own = DataSet(DataSet::OBJ, "BackupPolicy");
    } else {
        DataSet includeSets = memberOf(own, "includeSets");
        createFilterRules(includeSets, rules);
        DataSet excludeSets = memberOf(own, "excludeSets");
        createFilterRules(excludeSets, rules);
    }
    DataSet templatePolicy =
        memberOf(memberOf(mDB->get(mTemplatePath, nullptr, false, false), "backup"), "backupPolicy");
    if (!isNull(templatePolicy)) return addBackupPolicyTemplateFilterRules(templatePolicy, &rules, own);
    return own;
}

// Merges include sets and exclude sets into one tree each. Without settings, both are a bare
// excluded root. The caller must keep rules alive as long as it uses the trees, because the rule
// data points at its objects.
SelectionTrees SyncModule::selectionTrees(FilterRulesVec& rules) {
    const DataSet effective = createAllFilterRules(rules);
    DataSet includeSet, excludeSet;
    createMainBackupSet(includeSet, memberOf(effective, "includeSets"));
    createMainBackupSet(excludeSet, memberOf(effective, "excludeSets"));
    return {memberOf(includeSet, "directoryTree"), memberOf(excludeSet, "directoryTree")};
}

// Changes ownPolicy and returns it. With a null rules argument the sets are joined without making
// FilterRule objects.
DataSet SyncModule::addBackupPolicyTemplateFilterRules(DataSet& templatePolicy, FilterRulesVec* rules,
                                                       DataSet& ownPolicy) {
    for (const char* listName : {"includeSets", "excludeSets"}) {
        DataSet templateSets = memberOf(templatePolicy, listName);
        // A list that the template lacks leaves the device's own list as it is.
        if (isNull(templateSets)) continue;
        if (rules) createFilterRules(templateSets, *rules);
        DataSet ownSets = memberOf(ownPolicy, listName);
        joinBackupSets(ownSets, templateSets, true);
        if (isNull(ownSets)) ownPolicy.setAttribute(listName, templateSets);
    }
    return ownPolicy;
}

void SyncModule::joinBackupSets(DataSet& target, DataSet& templateSets, bool markTemplate) {
    if (!isList(templateSets)) return;
    std::string sessionUser;
    {
        std::lock_guard<std::mutex> lock(mSessionUserLock);
        // Copied in a scope of its own, so the lock is not held while the trees are built below.
        sessionUser = mSessionUserName;
    }
    for (DataSet::Iterator it = templateSets.begin(); !it.atEnd(); ++it) {
        // Works on a clone, so that the new name and the built tree do not alter the template's
        // own set.
        DataSet copy = (*it).clone();
        if (!copy.isType(DataSet::OBJ)) continue;
        copy.setAttribute("name", DataSet((kTemplatePrefix + nameOf(copy)).c_str()));
        // A set that lists templateDirectories gets a tree built from them for the current session
        // user; one without them keeps the tree it came with.
        DataSet directories = memberOf(copy, "templateDirectories");
        if (!isNull(directories))
            copy.setAttribute("directoryTree", BackupUtils::instance()->buildBackupTree(directories, true,
                                                                                       sessionUser, markTemplate));
        if (isList(target)) target.add(copy);
    }
}
