/*
 * Runs whole command lines through the CLI engine and checks which command ran, with what
 * arguments, what was printed and what came back. A line goes through prefix matching, argument
 * splitting and the filters after a pipe, and its output lands in the capture that tree.out()
 * returns. tree.run() starts a line with an empty record of calls and output, while direct cli_*
 * calls add to what is already there.
 */
#include "libagent/CLIEngine.h"
#include "tests/libagent/CLITestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lays out one help line with the name padded to 20 columns. Full command names end in a space
// that counts, so "dbg level " is followed by ten spaces of padding.
std::string row(const char* indent, const char* name, const char* help) {
    char text[256];
    snprintf(text, sizeof text, "%s%-20s %s\r\n", indent, name, help);
    return text;
}

struct PrefixCase {
    const char* line;
    const char* ran;  // command name recorded, "" when none
    int result;
    const char* output;  // expected substring, "" for none
};

TEST(CLIEngine, UniquePrefixesDecideWhichCommandRuns) {
    // "ex" fits both exec and exit and is refused, while "exe" and "EXI" are unique. An exact name
    // beats a longer one that starts with it: "dbg output x" runs output although output1 exists.
    // A line of blanks runs nothing and returns 0.
    const PrefixCase cases[] = {
        {"ex", "", 0, "Invalid command \"ex\""},
        {"exe /a b", "exec ", 0, ""},
        {"EXI", "", CLI_QUIT, ""},
        {"h", "", 0, "Invalid command \"h\""},
        {"he", "", 0, "Commands available:"},
        {"a", "add ", 0, ""},
        {"dbg lev 4", "dbg level ", 0, ""},
        {"DBG OUTPUT1 x", "dbg output1 ", 0, ""},
        {"dbg output x", "dbg output ", 0, ""},
        {"dbg", "", 0, "Incomplete command"},
        {"nothing", "", 0, "Invalid command \"nothing\""},
        {"   ", "", 0, ""},
    };
    for (const auto& c : cases) {
        CLITestTree tree;
        EXPECT_EQ(tree.run(c.line), c.result) << c.line;
        if (*c.ran) {
            ASSERT_EQ(tree.calls.size(), 1u) << c.line;
            EXPECT_EQ(tree.calls[0].command, c.ran) << c.line;
        } else {
            EXPECT_TRUE(tree.calls.empty()) << c.line;
        }
        // An empty string is found at position 0, so rows without an expected output check nothing
        // here.
        EXPECT_NE(tree.out().find(c.output), std::string::npos) << c.line << ": " << tree.out();
    }
}

TEST(CLIEngine, ArgumentsStartAfterTheFirstWordAndKeepQuotes) {
    CLITestTree tree;
    tree.run("dbg syslog enable \"a;touch x\" 'y z' \"\"");
    ASSERT_EQ(tree.calls.size(), 1u);
    EXPECT_EQ(tree.calls[0].command, "dbg syslog ");
    // Just the first word is taken off, so "syslog" stays as the first argument although it is
    // part of the command name. Quoted text stays one argument, and a pair of empty quotes gives
    // an empty one.
    EXPECT_EQ(tree.calls[0].args,
              (std::vector<std::string>{"syslog", "enable", "a;touch x", "y z", ""}));

    // An unquoted pipe ends the arguments even without blanks around it; the quoted pipe further
    // down is plain data.
    tree.run("set /config/a|include x");
    ASSERT_EQ(tree.calls.size(), 1u);
    EXPECT_EQ(tree.calls[0].args, (std::vector<std::string>{"/config/a"}));

    tree.run("set \"a|b\"");
    ASSERT_EQ(tree.calls.size(), 1u);
    EXPECT_EQ(tree.calls[0].args, (std::vector<std::string>{"a|b"}));
}

TEST(CLIEngine, QuestionMarkListsWithoutRunning) {
    CLITestTree tree;
    tree.run("s?");
    EXPECT_TRUE(tree.calls.empty());
    // A "?" right after "s" lists the commands with that prefix; after a blank, as in "dbg ?", it
    // lists the children.
    EXPECT_EQ(tree.out(), row("  ", "set", "set") + row("  ", "show", "show") +
                              row("  ", "start-transaction", "start-transaction"));

    tree.run("dbg ?");
    EXPECT_TRUE(tree.calls.empty());
    std::string listing = tree.out();
    for (const char* child : {"refs", "csv", "level", "timestamp", "syslog", "output", "output1"})
        EXPECT_NE(listing.find(std::string("  ") + child), std::string::npos) << child;
    EXPECT_EQ(listing.find("Debug commands"), std::string::npos);

    tree.run("?");
    EXPECT_NE(tree.out().find(row("  ", "help", "Show available commands")), std::string::npos);
    EXPECT_NE(tree.out().find(row("  ", "configure", "Enter configuration mode")), std::string::npos);
}

TEST(CLIEngine, HelpListsFullNamesOfCommandsWithCallbacks) {
    CLITestTree tree;
    tree.run("help");
    std::string out = tree.out();
    // rfind with position 0 can match only at the start of the string.
    EXPECT_EQ(out.rfind("\r\nCommands available:\r\n", 0), 0u);
    EXPECT_NE(out.find(row("  ", "configure terminal ", "Configure from the terminal")), std::string::npos);
    EXPECT_NE(out.find(row("  ", "dbg level ", "level")), std::string::npos);
    // Pure parents have no line of their own.
    EXPECT_EQ(out.find(row("  ", "dbg ", "Debug commands")), std::string::npos);
    EXPECT_EQ(out.find(row("  ", "configure ", "Enter configuration mode")), std::string::npos);
}

TEST(CLIEngine, ModesAndExit) {
    CLITestTree tree;
    tree.run("configure terminal");
    EXPECT_EQ(tree.client()->mode, MODE_CONFIG);
    EXPECT_EQ(tree.client()->modestring, "(config)");
    // Exec-mode commands are not reachable from configuration mode.
    tree.run("set /a b");
    EXPECT_TRUE(tree.calls.empty());
    // In configuration mode exit goes back to exec mode and keeps the client; in exec mode the
    // same word returns CLI_QUIT.
    EXPECT_EQ(tree.run("exit"), 0);
    EXPECT_EQ(tree.client()->mode, MODE_EXEC);
    EXPECT_EQ(tree.client()->modestring, "");
    EXPECT_EQ(tree.run("exit"), CLI_QUIT);
    // After returning CLI_QUIT the engine still accepts lines, so logout can be tried on the same
    // tree.
    EXPECT_EQ(tree.run("logout"), CLI_QUIT);
    EXPECT_EQ(tree.client()->promptchar, "> ");
}

struct FilterCase {
    const char* line;
    const char* output;
};

TEST(CLIEngine, FiltersActOnPrintedLinesOnly) {
    // Words after include are joined, so "a t" finds "beta two" and "gamma three". between takes
    // one word as its start and the rest as its end, and prints the end line too. count leaves out
    // the blank line, so six lines give 5. "e" fits one filter name, "be" fits two and is refused.
    // In the raw and history rows some text goes round the filters: "alpha one" survives include
    // beta, and the history heading appears although the count is 0.
    const FilterCase cases[] = {
        {"lines", "alpha one\r\nbeta two\r\n   \r\ngamma three\r\ndelta four\r\nomega\r\n"},
        {"lines | include ta", "beta two\r\ndelta four\r\n"},
        {"lines | inc a t", "beta two\r\ngamma three\r\n"},
        {"lines | exclude a", "   \r\n"},
        {"lines | e a", "   \r\n"},
        {"lines | begin gamma", "gamma three\r\ndelta four\r\nomega\r\n"},
        {"lines | beg gamma", "gamma three\r\ndelta four\r\nomega\r\n"},
        {"lines | between beta delta four", "beta two\r\n   \r\ngamma three\r\ndelta four\r\n"},
        {"lines | count", "5\r\n"},
        {"lines | include t | count", "3\r\n"},
        {"lines | be x", "Ambiguous filter \"be\" (begin, between)\r\n"},
        {"lines | b", "Ambiguous filter \"b\" (begin, between)\r\n"},
        {"lines | grep x", "Invalid filter \"grep\"\r\n"},
        {"lines |", "Missing filter\r\n"},
        {"lines | include", "Match filter requires an argument\r\n"},
        {"lines | begin", "Begin filter requires an argument\r\n"},
        {"lines | between a", "Between filter requires 2 arguments\r\n"},
        {"lines | count x", "Count filter does not take arguments\r\n"},
        {"raw | include beta", "alpha one\r\nbeta two\r\n"},
        {"history | count", "\r\nCommand history:\r\n0\r\n"},
        {"lines | ?", "  begin                Begin with lines that match\r\n"
                      "  between              Between lines that match\r\n"
                      "  count                Count of lines\r\n"
                      "  exclude              Exclude lines that match\r\n"
                      "  include              Include lines that match\r\n"},
        {"lines | include ?", "  WORD\r\n"},
        {"lines | include a b?", "  WORD\r\n  <cr>\r\n"},
        {"lines | count?", "  begin                Begin with lines that match\r\n"
                           "  between              Between lines that match\r\n"
                           "  count                Count of lines\r\n"
                           "  exclude              Exclude lines that match\r\n"
                           "  include              Include lines that match\r\n"},
        {"lines | count x?", "  <cr>\r\n"},
    };
    for (const auto& c : cases) {
        CLITestTree tree;
        tree.run(c.line);
        EXPECT_EQ(tree.out(), c.output) << c.line;
        // The filter chain must be gone after a line, also after one that was refused.
        EXPECT_EQ(tree.def()->global->filters, nullptr) << c.line;
    }
}

TEST(CLIEngine, NoFilterOutlivesItsLine) {
    CLITestTree tree;
    // The first filter is complete and the second is missing, so no output of the command appears.
    // The plain line that follows proves that "include beta" was dropped as well.
    tree.run("lines | include beta |");
    EXPECT_EQ(tree.out(), "Missing filter\r\n");
    tree.run("lines");
    EXPECT_EQ(tree.out(), "alpha one\r\nbeta two\r\n   \r\ngamma three\r\ndelta four\r\nomega\r\n");
}

TEST(CLIEngine, CaptureIsCutAt8192Characters) {
    CLITestTree tree;
    std::string line(1000, 'x');
    // A line takes 1002 characters with its line end, so ten would need 10020; the capture stops
    // at CLI_CAPTURE_SIZE.
    for (int i = 0; i < 10; ++i) cli_print(tree.def(), "%s", line.c_str());
    EXPECT_EQ(tree.out().size(), static_cast<size_t>(CLI_CAPTURE_SIZE));
    // Writing to the full capture still returns 0, so the caller is not told of the cut.
    EXPECT_EQ(cli_puts(tree.def(), "more", -1), 0);
    cli_clearOutBuf(tree.def());
    EXPECT_EQ(tree.out(), "");
}

TEST(CLIEngine, PrintfIsCutAt1023Characters) {
    CLITestTree tree;
    std::string line(2000, 'y');
    // The return value counts the characters kept, not the 2000 asked for.
    EXPECT_EQ(cli_printf(tree.def(), "%s", line.c_str()), 1023);
    EXPECT_EQ(tree.out(), std::string(1023, 'y'));
}

TEST(CLIEngine, BufferedPrintKeepsTheUnfinishedLine) {
    CLITestTree tree;
    cli_bufprint(tree.def(), "one ");
    EXPECT_EQ(tree.out(), "");
    // The newline releases "one two" and "three" stays held, until cli_print adds " four" and ends
    // the line.
    cli_bufprint(tree.def(), "two\nthree");
    EXPECT_EQ(tree.out(), "one two\r\n");
    cli_print(tree.def(), " four");
    EXPECT_EQ(tree.out(), "one two\r\nthree four\r\n");
}

TEST(CLIEngine, PrintCallbackTakesTheLines) {
    CLITestTree tree;
    // Static, because a lambda passed as a plain function pointer cannot capture; cleared, because
    // it outlives the test.
    static std::vector<std::string> seen;
    seen.clear();
    cli_print_callback(tree.def(), [](cli_def*, const char* line) { seen.push_back(line); });
    tree.run("lines | include o");
    // Filters come before the callback, so "gamma three" and the blank line, which have no "o",
    // are missing. The lines arrive without their line end.
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha one", "beta two", "delta four", "omega"}));
    EXPECT_EQ(tree.out(), "");
}

TEST(CLIEngine, RegistrationAndUnregistration) {
    CLITestTree tree;
    EXPECT_EQ(cli_register_command(tree.def(), nullptr, nullptr, nullptr, 0, 0, nullptr), nullptr);
    // "show" and "showall": "show" must now be typed in full.
    cli_register_command(tree.def(), nullptr, "showall", nullptr, 0, MODE_EXEC, nullptr);
    tree.run("sho x");
    EXPECT_TRUE(tree.calls.empty());
    tree.run("show x");
    ASSERT_EQ(tree.calls.size(), 1u);
    EXPECT_EQ(cli_unregister_command(tree.def(), "showall"), 0);
    // With showall gone, "sh" fits a single command again.
    tree.run("sh x");
    ASSERT_EQ(tree.calls.size(), 1u);
    EXPECT_EQ(cli_unregister_command(tree.def(), nullptr), -1);
    // Removing a parent takes its children along, so "dbg level 4" then fails at its first word.
    EXPECT_EQ(cli_unregister_command(tree.def(), "dbg"), 0);
    tree.run("dbg level 4");
    EXPECT_NE(tree.out().find("Invalid command \"dbg\""), std::string::npos);
}

TEST(CLIEngine, PromptParts) {
    CLITestTree tree;
    // Returns the privilege that was replaced, not the new one.
    EXPECT_EQ(cli_set_privilege(tree.def(), PRIVILEGE_PRIVILEGED), PRIVILEGE_UNPRIVILEGED);
    EXPECT_EQ(tree.client()->promptchar, "# ");
    cli_set_configmode(tree.def(), 3, "interface");
    EXPECT_EQ(tree.client()->modestring, "(config-interface)");
    std::string longDesc(100, 'd');
    cli_set_configmode(tree.def(), 3, longDesc.c_str());
    // "(config-", 100 letters and ")" would make 109 characters; the mode string holds 63.
    EXPECT_EQ(tree.client()->modestring.size(), 63u);
    // The setter returns the string it replaces, hence 63 once more.
    EXPECT_EQ(cli_set_modestring(tree.def(), "(x)").size(), 63u);
    EXPECT_EQ(tree.client()->modestring, "(x)");
}

TEST(CLIEngine, FileRunsLinesUntilQuit) {
    CLITestTree tree;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Covers leading blanks, a comment after a command, an empty line, a line with just a comment,
    // and both line endings. quit stops the run, so "set /c 3" is not reached and two calls
    // remain.
    fputs("  set /a 1  # comment\n\n# only a comment\nshow /b\r\nquit\nset /c 3\n", f);
    rewind(f);
    cli_file(tree.def(), f, PRIVILEGE_PRIVILEGED, MODE_EXEC);
    fclose(f);
    EXPECT_EQ(tree.calls.size(), 2u);
    EXPECT_EQ(tree.calls[0].args, (std::vector<std::string>{"/a", "1"}));
    EXPECT_EQ(tree.calls[1].args, (std::vector<std::string>{"/b"}));
    // The privilege passed to cli_file holds for that run; the client's earlier one is back
    // afterwards.
    EXPECT_EQ(tree.client()->privilege, PRIVILEGE_UNPRIVILEGED);
}

}  // namespace
