// The temporary names a download writes under: a file or link whose own
// name is near the file system's limit still gets one, marked as ours and
// cut between characters.
#include "fileSync/TargetFolder.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// Whether text is whole UTF-8: no sequence cut short at its end.
bool endsOnACharacter(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE6 >> 4
        // is 0xE, so 3; 0xF0 fits neither test and counts as 4. The bytes that follow are skipped
        // unread.
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
        if (i + length > text.size()) return false;
        i += length;
    }
    return true;
}

struct NameCase {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters and
    // digits.
    const char* what;
    std::string name;
};
// GoogleTest finds this by argument type and prints the size in place of a name of up to 255
// bytes.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.what << " (" << c.name.size() << " bytes)"; }

class TargetFolderTempNameTest : public ::testing::TestWithParam<NameCase> {
protected:
    // Must stay above folder, whose initializer reads root's path.
    TempDir root;
    TargetFolder folder{root.path(), "", false};

    void expectOurs(const std::string& temp) {
        EXPECT_LE(temp.size(), size_t(NAME_MAX)) << temp;
        EXPECT_EQ(temp.rfind(FSUtils::TEMP_PREFIX, 0), 0u) << temp;
        const std::string base = temp.substr(std::strlen(FSUtils::TEMP_PREFIX));
        // The last 7 bytes are left out of the comparison; what stands between them and the prefix
        // must begin the original name.
        EXPECT_EQ(GetParam().name.rfind(base.substr(0, base.size() - 7), 0), 0u) << "not a prefix of the name";
        EXPECT_TRUE(endsOnACharacter(temp)) << temp;
        struct stat info;
        EXPECT_TRUE(folder.stat(temp, info)) << temp;
    }
};

TEST_P(TargetFolderTempNameTest, AFileGetsATemporaryName) {
    std::string temp;
    FILE* file = folder.createTempFile(GetParam().name, temp);
    ASSERT_NE(file, nullptr) << std::strerror(errno);
    std::fclose(file);
    expectOurs(temp);
    // The full name itself must be usable too, even at 255 bytes.
    EXPECT_EQ(folder.renameTo(temp, folder, GetParam().name), 0);
}

TEST_P(TargetFolderTempNameTest, ALinkGetsATemporaryName) {
    std::string temp;
    // Nothing named target exists here, so the stat in expectOurs has to report the link itself
    // rather than follow it.
    ASSERT_EQ(folder.createTempLink("target", GetParam().name, temp), 0);
    expectOurs(temp);
}

std::string repeated(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// With NAME_MAX at 255 the names are 10, 255, 238, 254, 255 and 252 bytes long. The multi-byte
// ones are there because a cut at a fixed byte count can fall inside a character.
INSTANTIATE_TEST_SUITE_P(
    Names, TargetFolderTempNameTest,
    ::testing::Values(NameCase{"Short", "letter.txt"}, NameCase{"Longest", std::string(251, 'L') + ".txt"},
                      NameCase{"JustFits", std::string(NAME_MAX - 17, 'a')},
                      NameCase{"TwoByteCharacters", repeated("\xc3\xa9", 127)},
                      NameCase{"ThreeByteCharacters", repeated("\xe6\x96\x87", 85)},
                      NameCase{"FourByteCharacters", repeated("\xf0\x9f\x93\x84", 63)}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.what); });

}  // namespace
