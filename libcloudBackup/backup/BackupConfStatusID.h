// The cloud backup module's configuration state: the ordinals of the
// schema's "BackupConfStatusID", as the module stores and shows them.
#pragma once

constexpr int kConfNotInitialized = 0;
constexpr int kConfConfiguring = 1;
constexpr int kConfAttaching = 2;
constexpr int kConfOK = 3;
constexpr int kConfNoFolder = 4;
constexpr int kConfPermissionDenied = 5;
constexpr int kConfInternalError = 6;
constexpr int kConfDisabled = 7;
