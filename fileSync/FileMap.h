#pragma once
// One entry of a file's map list: a map file (isMap) or a single block
// fetched by its key, covering size bytes of the file. The entries of a file
// are in file order and their sizes add up to its length.
#include <string>

class FileMap {
public:
    FileMap() = default;
    FileMap(std::string name, bool isMap, int size) : name(std::move(name)), isMap(isMap), size(size) {}
    virtual ~FileMap() = default;
    FileMap(const FileMap&) = default;
    FileMap& operator=(const FileMap&) = default;

    std::string name;
    bool isMap = false;
    int size = 0;
};
