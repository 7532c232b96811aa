#pragma once
// The kind of one local change of a synced folder.
enum eFileChangeAction : int {
    eFileChange_added = 0,
    eFileChange_modified = 1,
    eFileChange_deleted = 2,
    // The item left this name (moved away or gone).
    eFileChange_move_from = 3,
    // An item arrived under this name from elsewhere in the folder.
    eFileChange_move_to = 4,
    // A paired move: old and new place are known.
    eFileChange_renamed = 5,
};

inline bool isDeleteLike(eFileChangeAction action) {
    return action == eFileChange_deleted || action == eFileChange_move_from;
}
