#pragma once
// The codes a MsgException carries and the portal sends. Below 1000 the
// portal refuses the whole run; from 1000 on one file fails and the run goes
// on. The portal sends InvalidTransactionId and FileIncomplete; the agent
// raises the other per-file codes itself, and the download side maps them to
// the exception types it reports.
enum class MsgCode : int {
    // The account has no room left for the run.
    OutOfQuota = 1,
    // The portal's policy does not take the file.
    FileRejectedByPolicy = 8,
    // The portal does not accept the transaction id: a backup run starts over.
    InvalidTransactionId = 1001,
    // The portal holds only part of the file.
    FileIncomplete = 1006,
    // The local disk is full.
    NoDiskSpace = 1007,
    // The local file is locked or cannot be opened.
    FileLocked = 1008,
    // The name cannot be used on the local file system.
    InvalidFileName = 1009,
    // The local file changed since the version the portal's change is based on.
    VersionConflict = 1010,
};

// The two conversions between a code as it travels (in a MsgException, on
// the wire) and its name; a number without a name converts all the same.
constexpr int codeValue(MsgCode code) { return static_cast<int>(code); }
constexpr MsgCode toMsgCode(int value) { return static_cast<MsgCode>(value); }

// True for a code with which the portal refuses the whole run.
constexpr bool refusesRun(int value) { return value < 1000; }
