/*
 * Gives each object a uniquely named folder and moves whole files in and out of it as raw bytes.
 * Failing to create the folder or to open a file throws, while errors during cleanup are dropped.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <filesystem>

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X's in place, so it needs a writable string. An empty TMPDIR
    // counts as unset.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zovra-test-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    mPath = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have stripped its folder's permissions, and remove_all needs owner rights to list
    // and delete entries.
    std::filesystem::permissions(mPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(mPath, ec);
}

void TempDir::writeFile(const std::string& name, const std::string& content) const {
    std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + name);
    out << content;
}

std::string TempDir::readFile(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}
