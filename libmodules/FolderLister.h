#pragma once
// Lists one folder level, or the chain of levels from an expansion base down
// to a folder, for the views in which a user picks what to back up. Request
// paths may start with a logical root name that stands above the file
// system; an Override maps logical paths to the file system and adjusts each
// entry, an optional DataExtender adds selected volumes that are missing, and
// an optional network-shares handler keeps network mounts out.
//
// The session that runs the command decides what the lister reads: a local
// or signed-in user sees only what that account may read (checked by the
// kernel under its identity), a full-permission internal session sees
// everything, any other session nothing.
//
// Threads: main loop only, one command at a time; no locks. The override,
// the extender and the shares handler are borrowed and must outlive the
// lister; the folder explorer is owned.
#include "common/FSUtils.h"
#include "db/CommandListener.h"
#include "db/DataSet.h"
#include "libmodules/IFoldersExplorer.h"
#include "libmodules/SessionFileAccess.h"

#include <memory>
#include <string>
#include <vector>

class NetworkSharesHandler;

class FolderLister : public CommandListener {
public:
    using PathIter = std::vector<std::string>::const_iterator;

    // The listing options of one level.
    struct Filter {
        bool withFiles = false;
        bool forCloudSync = false;
        bool onlyFiles = false;
    };

    // One entry read at one level. info.extraLinks is the sub-folder count
    // (hard links less 2), negative when the file system does not tell.
    struct DirEntry {
        std::string name;
        std::string displayName;
        std::string fullPath;
        FSUtils::FileInfo info;
        int constraint = 0;  // ordinal of "FileSelectionConstraint"
        std::string typeText;
        std::string parentShare;
    };

    // Maps logical request paths (the components after the lister's root
    // name) to the file system and adjusts the entries read there.
    class Override {
    public:
        virtual ~Override() = default;
        // True when the override supplied the level itself (one type text
        // per entry); the file system is then not read for it.
        virtual bool logicalExpansion(PathIter first, PathIter last, const Filter& filter,
                                      std::vector<DirEntry>& entries, std::vector<std::string>& types) = 0;
        virtual bool logicalToPhysicalPath(PathIter first, PathIter last, std::string& physicalPath) = 0;
        // True removes the entry from the level.
        virtual bool modifyEntry(PathIter first, PathIter last, DirEntry& entry) = 0;
        virtual void setReqParams(const std::string& path, DataSet params);
        // Whether the lister checks first that the requested folder exists.
        virtual bool logicalToPhysical();
        virtual void stubFolderConsideration(const std::string& physicalPath, DirEntry& entry);
        virtual std::string modifyFullPathField(const std::string& folderPath, const std::string& name);
    };

    // Adds entries for selected volumes that a level lacks.
    class DataExtender {
    public:
        virtual ~DataExtender() = default;
        virtual void addSelectedMissingDrives(std::vector<DirEntry>& entries, std::vector<std::string>& types) = 0;
        virtual bool isVolumeOffline(const std::string& name) = 0;
    };

    // Null names leave the texts empty.
    FolderLister(Override* override, NetworkSharesHandler* sharesHandler, const char* rootName,
                 const char* rootDisplayName, DataExtender* dataExtender);
    ~FolderLister() override;
    FolderLister(const FolderLister&) = delete;
    FolderLister& operator=(const FolderLister&) = delete;

    // Request members: path (required), expandFrom, withFiles,
    // forCloudSync, onlyFiles, withProps. Failures throw Exception.
    DataSet execute(const std::string& className, const std::string& method, const std::string& path,
                    DataSet* params, NASSession* session) override;

    // One level; the null data set when it cannot be read.
    DataSet expandOneLevel(PathIter first, PathIter last, const std::string& folderPath, const Filter& filter);
    bool getChildren(const std::string& physicalPath, const Filter& filter, std::vector<DirEntry>& entries);
    // Whether the folder holds a sub-folder; looks at ten entries at most.
    bool hasChildren(const std::string& physicalPath);
    bool isExpandable(DataSet entry);
    std::string getItemType(int fileType);
    std::string getConstraintStr(int constraint);
    [[noreturn]] void throwInaccessible(PathIter first, PathIter last);
    bool isVolumeAvailable(PathIter first, PathIter last);
    void extendChildrensList(std::vector<DirEntry>& entries, std::vector<std::string>& types);

    static constexpr int kMaxEntries = 5000;

private:
    // Finds out for each folder entry without a sub-folder count whether it
    // has one; false when a mapping fails.
    bool settleSubfolders(PathIter first, PathIter last, const Filter& filter, std::vector<DirEntry>& entries);
    DataSet entryDataSet(const DirEntry& entry, const std::string& folderPath, const std::string& type);

    Override* mOverride;
    DataExtender* mDataExtender;
    std::string mRootName;
    std::string mRootDisplayName;
    std::string mConstraintText1;
    std::string mConstraintText2;
    std::unique_ptr<IFoldersExplorer> mFoldersExplorer;
    NetworkSharesHandler* mSharesHandler;
    // What the client of the current command may see.
    SessionFileAccess mAccess{nullptr};
};
