/*
 * Feeds lines of rsync's output to RsyncOutputParser and checks the semicolon-separated messages
 * and exit codes it makes of them. Lines from standard output update the counts, and outputLine()
 * tells whether a new progress message is due; lines from standard error give messages for failed
 * files or settle the exit code. The parser remembers what it has seen, so the order of lines
 * matters and separate runs use separate parsers.
 */
#include "agent/rsync-shim/RsyncOutputParser.h"

#include <gtest/gtest.h>

namespace {

using Messages = std::vector<std::string>;

// Standard output of one run of the system's rsync (3.5) with
// --info=progress2,stats2 --out-format='%i %l %n', split at CR and LF.
const char* const kRun[] = {
    ">f+++++++++ 300000 a",
    "         32,768  10%    0.00kB/s    0:00:00  ",
    "        300,000  99%    6.07MB/s    0:00:00 (xfr#1, to-chk=3/5)",
    "cL+++++++++ 1 l",
    "cd+++++++++ 4096 d/",
    ">f+++++++++ 3 d/b",
    "        300,003  99%    3.69MB/s    0:00:00 (xfr#2, to-chk=0/5)",
    "Number of files: 5 (reg: 2, dir: 2, link: 1)",
    "Number of created files: 4 (reg: 2, dir: 1, link: 1)",
    "Number of deleted files: 0",
    "Number of regular files transferred: 2",
    "Total file size: 300,004 bytes",
    "Total transferred file size: 300,003 bytes",
    "Literal data: 300,003 bytes",
    "sent 300,287 bytes  received 65 bytes  600,704.00 bytes/sec",
    "total size is 300,004  speedup is 1.00",
};

TEST(RsyncOutputParserTest, ProgressGrowsAndTheFinalMessagesCarryTheTotals) {
    RsyncOutputParser parser;
    Messages progress;
    // The link and the folder change the size and name fields but neither the file count, 1, nor
    // the sum of sizes, 300000. The file d/b then raises these to 2 and 300003. The statistics
    // lines give no message.
    for (const char* line : kRun)
        if (parser.outputLine(line)) progress.push_back(parser.progressMessage());
    // The seventh field estimates the whole from bytes and percentage, rounded down: 32768 * 100 /
    // 10 = 327680 and 300000 * 100 / 99 = 303030. The fifth is the total in to-chk, so it stays 0
    // until a line carries 3/5.
    EXPECT_EQ((Messages{
                  "1;1;1;0;0;0;0;0;300000;1;300000;a",
                  "1;1;1;0;0;32768;327680;0;300000;1;300000;a",
                  "1;1;1;0;5;300000;303030;0;300000;1;300000;a",
                  "1;1;1;0;5;300000;303030;0;1;1;300000;l",
                  "1;1;1;0;5;300000;303030;0;4096;1;300000;d/",
                  "1;1;2;0;5;300000;303030;0;3;2;300003;d/b",
                  "1;1;2;0;5;300003;303033;0;3;2;300003;d/b",
              }),
              progress);
    // Files are the regular ones (not the folders and the link); done is
    // what was sent.
    EXPECT_EQ((Messages{"3;-1;2;0;2;300003;300004;0", "1;-1;2;0;2;300003;300004;0;3;2;300003;d/b"}),
              parser.finalMessages());
}

// The final counts of runs over three files in two folders, by the stats
// rsync prints at the end: files done are the files sent, of the regular
// files there are.
TEST(RsyncOutputParserTest, TheFinalCountsAreTheFilesSentOfTheRegularFiles) {
    // With one file changed, 1 of 3 regular files and 12 of 32 bytes give "1;0;3;12;32" after the
    // first two fields. A count without "reg:" means no regular files, so the folders-only run
    // must end with 0. No file line is fed, hence the name "(none)".
    const struct {
        const char* name;
        std::vector<const char*> stats;
        const char* final;
    } cases[] = {
        {"first run",
         {"Number of files: 5 (reg: 3, dir: 2)", "Number of regular files transferred: 3",
          "Total file size: 30 bytes", "Total transferred file size: 30 bytes"},
         "1;-1;3;0;3;30;30;0;0;3;30;(none)"},
        {"one file changed",
         {"Number of files: 5 (reg: 3, dir: 2)", "Number of regular files transferred: 1",
          "Total file size: 32 bytes", "Total transferred file size: 12 bytes"},
         "1;-1;1;0;3;12;32;0;0;1;12;(none)"},
        {"nothing changed",
         {"Number of files: 5 (reg: 3, dir: 2)", "Number of regular files transferred: 0",
          "Total file size: 32 bytes", "Total transferred file size: 0 bytes"},
         "1;-1;0;0;3;0;32;0;0;0;0;(none)"},
        {"folders only",
         {"Number of files: 3 (dir: 3)", "Number of regular files transferred: 0", "Total file size: 0 bytes",
          "Total transferred file size: 0 bytes"},
         "1;-1;0;0;0;0;0;0;0;0;0;(none)"},
    };
    for (const auto& c : cases) {
        RsyncOutputParser parser;
        // The progress counted every entry to check, folders too.
        parser.outputLine("             30 100%    0.00kB/s    0:00:00 (xfr#3, to-chk=0/5)");
        for (const char* line : c.stats) parser.outputLine(line);
        // The second message is the one with the file fields; the first holds just the totals. The
        // 5 entries from the progress line must have given way to the regular files by now.
        EXPECT_EQ(c.final, parser.finalMessages()[1]) << c.name;
    }
}

TEST(RsyncOutputParserTest, FinalMessagesOfARunThatPrintedNothing) {
    RsyncOutputParser parser;
    // Both messages come even without input, with zero counts and a placeholder for the name.
    EXPECT_EQ((Messages{"3;-1;0;0;0;0;0;0", "1;-1;0;0;0;0;0;0;0;0;0;(none)"}), parser.finalMessages());
}

TEST(RsyncOutputParserTest, NamesWithSeparatorsStayOneField) {
    RsyncOutputParser parser;
    EXPECT_TRUE(parser.outputLine(">f+++++++++ 7 a;b"));
    // A semicolon in the name becomes a comma; kept as it was, it would split the twelve fields
    // into thirteen.
    EXPECT_EQ("1;1;1;0;0;0;0;0;7;1;7;a,b", parser.progressMessage());
}

TEST(RsyncOutputParserTest, OtherOutputGivesNoMessage) {
    RsyncOutputParser parser;
    // Several of these come close to a real line: a number without a percentage, a file line whose
    // size is no number, a count that is a word.
    for (const char* line : {"", "sending incremental file list", "   ", "12345", ">f+++++++++ x name",
                             "Number of files: lots", "*deleting"})
        EXPECT_FALSE(parser.outputLine(line)) << line;
}

struct ErrorCase {
    const char* line;
    const char* message;  // empty: none
};

// A receiver line gives kind 4, a sender line or one without a role kind 2. The words on both
// sides of the quoted path are joined, so mkstemp "..." failed becomes "mkstemp failed". A failed
// deletion, an empty path and an unclosed bracket give nothing.
const ErrorCase kErrors[] = {
    {"rsync: [sender] send_files failed to open \"/src/x\": Permission denied (13)",
     "2;13;/src/x;send_files failed to open;Permission denied"},
    {"rsync: [receiver] mkstemp \"/backup/.a.Xy\" failed: No space left on device (28)",
     "4;28;/backup/.a.Xy;mkstemp failed;No space left on device"},
    {"rsync: [generator] delete_file: unlink(d/f) failed: Permission denied (13)", ""},
    {"rsync: link_stat \"/src/gone\" failed: No such file or directory (2)",
     "2;2;/src/gone;link_stat failed;No such file or directory"},
    {"rsync: [sender] read errors mapping \"/src/a;b\": Input/output error (5)",
     "2;5;/src/a,b;read errors mapping;Input/output error"},
    {"file has vanished: \"/src/v\"", ""},
    {"rsync error: some files/attrs were not transferred (see previous errors) (code 23) at main.c(1338)", ""},
    {"rsync: \"\": x (1)", ""},
    {"rsync: [sender \"a\": b (1)", ""},
};

TEST(RsyncOutputParserTest, FailedFilesBecomeTheirMessagesAndAreCounted) {
    // One parser takes all the lines, because the count of failures must add up across them.
    RsyncOutputParser parser;
    int failed = 0;
    for (const ErrorCase& c : kErrors) {
        Messages got = parser.errorLine(c.line);
        // The table lists the detail for both kinds; for kind 2 the last field is cut off, so
        // "2;13;/src/x;send_files failed to open;Permission denied" loses "Permission denied".
        std::string expected = c.message;
        // The detail is a field of the server's kind only.
        if (expected.rfind("2;", 0) == 0) expected = expected.substr(0, expected.rfind(';'));
        if (expected.empty()) {
            EXPECT_TRUE(got.empty()) << c.line;
        } else {
            ++failed;
            EXPECT_EQ(Messages{expected}, got) << c.line;
        }
    }
    // Four lines in the table have a message, so the last field must be 4; lines without one must
    // not count.
    EXPECT_EQ("3;-1;0;0;0;0;0;" + std::to_string(failed), parser.finalMessages()[0]);
}

struct CodeCase {
    const char* stderrLine;
    int rsyncCode;
    int exitCode;
};

// A recognised answer replaces rsync's own code, and the number in brackets tells a full disk (28,
// giving 100) from a used-up quota (122, giving 104). Other codes pass through, and 0 stays 0 even
// after an error line.
const CodeCase kCodes[] = {
    {"@ERROR: auth failed on module backup", 5, 101},
    {"@ERROR: Unknown module 'nope'", 5, 102},
    {"@ERROR: max connections (1) reached -- try again later", 5, 103},
    {"rsync: [receiver] write failed on \"/b/f\": No space left on device (28)", 11, 100},
    {"rsync: [receiver] write failed on \"/b/f\": Disk quota exceeded (122)", 11, 104},
    {"ERROR: module is read only", 5, 105},
    {"rsync: connection unexpectedly closed", 12, 12},
    {"@ERROR: auth failed on module backup", 0, 0},
    {"", 23, 23},
    {"", 35, 35},
};

TEST(RsyncOutputParserTest, ServerAnswersGiveTheirExitCodes) {
    for (const CodeCase& c : kCodes) {
        // A new parser for each case, since an answer is remembered and would colour the next one.
        RsyncOutputParser parser;
        parser.errorLine(c.stderrLine);
        EXPECT_EQ(c.exitCode, parser.exitCode(c.rsyncCode)) << c.stderrLine;
    }
}

TEST(RsyncOutputParserTest, TheFirstServerAnswerWins) {
    RsyncOutputParser parser;
    parser.errorLine("@ERROR: max connections (2) reached -- try again later");
    parser.errorLine("@ERROR: auth failed on module backup");
    // The second line alone would give 101.
    EXPECT_EQ(103, parser.exitCode(5));
}

}  // namespace
