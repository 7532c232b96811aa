#pragma once
// A private scratch folder for one test, removed with everything in it when
// the object goes away. Lives under $TMPDIR (default /tmp).
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // path() joined with a relative name.
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

    void writeFile(const std::string& name, const std::string& content) const;
    std::string readFile(const std::string& name) const;

private:
    std::string mPath;
};
