#pragma once
// The codes of 1000 and above that a MsgException carries: each fails one
// file and the run goes on (below 1000 the portal refuses the whole run).
// The portal sends 1001 and 1006; the agent raises the others itself, and
// the download side maps them to the exception types it reports.
namespace MsgCode {

// The portal does not accept the transaction id: a backup run starts over.
constexpr int InvalidTransactionId = 1001;
// The portal holds only part of the file.
constexpr int FileIncomplete = 1006;
// The local disk is full.
constexpr int NoDiskSpace = 1007;
// The local file is locked or cannot be opened.
constexpr int FileLocked = 1008;
// The name cannot be used on the local file system.
constexpr int InvalidFileName = 1009;
// The local file changed since the version the portal's change is based on.
constexpr int VersionConflict = 1010;

}  // namespace MsgCode
