#pragma once
// One file to send up to the portal and where it is read from. Borrows the
// folder, record and file system for the call that takes it.
#include <string>

class CloudFile;
class CloudFolder;
class LocalFS;

struct FileUpload {
    CloudFolder* folder = nullptr;
    // Relative to localFS's root.
    std::string localPath;
    // The record the portal's requests and commit carry.
    CloudFile* cloudFile = nullptr;
    LocalFS* localFS = nullptr;
    // The extended attributes count in the check that the file did not
    // change while it went up.
    bool checkAttributes = false;
    // The name the file is listed under while the portal owes it an answer,
    // so that a resumed run sends it again; empty: never listed.
    std::string uploadName;
    // Load tests: mockSizeKb of zeros go up as the mock file numbered
    // mockId, whatever the local file holds.
    bool mock = false;
    int mockSizeKb = 0;
    int mockId = 0;
};
