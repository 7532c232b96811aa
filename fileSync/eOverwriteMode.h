#pragma once
// What a restore does with a file that already exists locally.
enum eOverwriteMode {
    OVERWRITE_ALWAYS = 0,
    // The download goes beside the file, under a name with the snapshot time.
    OVERWRITE_TIME_STAMPED_COPY = 1,
    OVERWRITE_NEVER = 2,
    OVERWRITE_IF_NEWER = 3,
};
