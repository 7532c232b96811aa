/*
 * Checks that LineSplitter gives the same lines wherever the stream is cut, by feeding each text
 * in pieces of several sizes.
 */
#include "agent/rsync-shim/LineSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The lines of text fed in pieces of size bytes, then finished.
Lines splitInPieces(const std::string& text, size_t size) {
    LineSplitter splitter;
    Lines lines;
    const auto keep = [&](const std::string& line) { lines.push_back(line); };
    for (size_t at = 0; at < text.size(); at += size)
        splitter.feed(text.data() + at, std::min(size, text.size() - at), keep);
    splitter.finish(keep);
    return lines;
}

TEST(LineSplitterTest, LinesAreTheSameHoweverTheStreamIsCut) {
    struct Case {
        std::string text;
        Lines lines;
    };
    // CR and LF each end a line, empty lines vanish, spaces and NUL bytes stay, and an unended
    // last line comes out at finish().
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\ntwo\n", {"one", "two"}},
        {"a\r\nb\n\n\r\rc", {"a", "b", "c"}},
        {"  10%\r  55%\r 100%\n>f+++++++++ 3 d/b\n", {"  10%", "  55%", " 100%", ">f+++++++++ 3 d/b"}},
        {std::string("nul\0inside\n", 11), {std::string("nul\0inside", 10)}},
        {std::string(70000, 'x') + "\ny", {std::string(70000, 'x'), "y"}},
    };
    // Pieces of 65536 cut the 70000-byte line once, and the last size hands over the whole text in
    // one call.
    for (const Case& c : cases)
        for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1} << 16, c.text.size() + 1})
            EXPECT_EQ(c.lines, splitInPieces(c.text, size)) << c.text.substr(0, 40) << " in pieces of " << size;
}

}  // namespace
