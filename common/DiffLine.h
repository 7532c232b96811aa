#pragma once
// One line of a compared text: as read, trimmed of blanks at both ends, and
// the djb2 hash of the trimmed text. A value; shared between line lists.
#include <cstdint>
#include <string>

class DiffLine {
public:
    DiffLine(const std::string& text, bool trim);

    static int64_t SimpleHash(const std::string& text);

    const std::string& GetText() const { return mText; }
    const std::string& GetTrimmed() const { return mTrimmed; }
    int64_t GetHash() const { return mHash; }

private:
    std::string mText;
    std::string mTrimmed;
    int64_t mHash;
};
