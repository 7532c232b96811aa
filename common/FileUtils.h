#pragma once
// Whole-file and line reading and writing that retries interrupted system
// calls. Failures are answered by results with errno as the system left it;
// nothing throws. Stateless; any thread.
#include <cstdio>
#include <string>
#include <vector>

class FileUtils {
public:
    // 0, or 1 on a read error; got counts the bytes read.
    static int readFromFileWithRC(FILE* file, void* buffer, unsigned long length,
                                  unsigned long& got);
    static bool readFromFile(FILE* file, void* buffer, unsigned long length, unsigned long& got);
    static bool writeToFile(FILE* file, const void* data, unsigned long length);

    static std::string readFirstLine(std::string path);
    // The n-th line (1-based, 1024-byte pieces count as lines) without its
    // line end; empty when missing.
    static std::string readOneLine(std::string path, int n);
    static std::string readOneLine(FILE* file, int n);
    // The whole text of the file, however long; empty when it cannot be opened.
    static std::string readAll(std::string path);
    static bool readLineByKey(const std::string& path, const std::string& key, std::string& line,
                              int column);
    // A non-zero maxSize stops reading after that many bytes.
    static bool readFile(const std::string& path, std::vector<char>& data, bool text,
                         unsigned long maxSize);
    static bool readFile(const std::string& path, std::string& data, bool text,
                         unsigned long maxSize);
    static bool writeFile(const std::string& path, const std::string& data, bool text,
                          bool privateFile);
};
