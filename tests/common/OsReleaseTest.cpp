/*
 * Checks that osName joins NAME and VERSION_ID without their quotes and appends "64 bit", ignoring
 * PRETTY_NAME. A missing version is simply left out, and an empty or missing file falls back to
 * "Linux".
 */
#include "common/OsRelease.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

TEST(OsRelease, NameAndVersionFromTheFile) {
    TempDir temp;
    const struct {
        const char* content;
        const char* expected;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\nID=debian\n",
         "Debian GNU/Linux 12 64 bit"},
        {"NAME=Fedora\nVERSION_ID=39\n", "Fedora 39 64 bit"},
        {"NAME='Arch Linux'\n", "Arch Linux 64 bit"},
        {"", "Linux 64 bit"},
    };
    for (const auto& c : cases) {
        temp.writeFile("os-release", c.content);
        EXPECT_EQ(OsRelease::osName(temp / "os-release"), c.expected) << c.content;
    }
    EXPECT_EQ(OsRelease::osName(temp / "missing"), "Linux 64 bit");
}
