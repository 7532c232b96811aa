/*
 * Types raw bytes into a CLI client and checks the edited line, the cursor, the echo and the
 * commands that run. feed() drives cli_prepare and cli_handle_event on a CLITestTree, which
 * records command calls and gives back the output. Output builds up until cli_clearOutBuf, so the
 * tests clear it just before a step whose exact echo they compare. The login and socket tests
 * build the tree with false, set their callbacks and texts, and then call cli_client_init
 * themselves, because the starting state is fixed once it returns.
 */
#include "libagent/CLIEngine.h"
#include "tests/libagent/CLITestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Feeds bytes the way the front ends do; answers the last result.
int feed(CLITestTree& tree, const std::string& bytes) {
    int rc = 0;
    for (unsigned char ch : bytes) {
        // Preparing on both sides of the byte puts out a due prompt before the byte is handled and
        // again after it, so a test can compare the new prompt right after feed(). An empty string
        // skips the loop and prepares nothing.
        cli_prepare(tree.def());
        rc = cli_handle_event(tree.def(), ch, nullptr);
        // Bytes after a quit are dropped, and no prompt is prepared for the ended client.
        if (rc == CLI_QUIT) return rc;
        cli_prepare(tree.def());
    }
    return rc;
}

// Takes len characters instead of stopping at a NUL, so a zero byte kept in the line would show up
// in the comparison.
std::string line(CLITestTree& tree) { return std::string(tree.client()->cmd, tree.client()->len); }

struct EditCase {
    const char* name;
    std::string bytes;
    std::string line;  // the line being edited afterwards
    int cursor;
};

TEST(CLIEditor, ByteTable) {
    // The literals are split, as in "\xFF" "b", because a hex escape would take the following
    // letter as another digit. In the Ctrl-B Ctrl-F row the cursor goes 2, 1, 0, 1, and the insert
    // gives "abc" with the cursor at 2. In "Ctrl-W inside the line" the cursor stands at 5, so
    // just the "d" before it goes, leaving "abc ef" at 4.
    const EditCase cases[] = {
        {"IAC IAC is one data byte", "a\xFF\xFF" "b", "a\xFF" "b", 3},
        {"IAC WILL ECHO is swallowed", "a\xFF\xFB\x01" "b", "ab", 2},
        {"IAC and another byte is swallowed", "a\xFF\xF1" "b", "ab", 2},
        {"ESC x does nothing", "a\x1bxb", "ab", 2},
        {"ESC [ D moves left", "ab\x1b[Dc", "acb", 2},
        {"ESC [ C moves right", "ab\x01\x1b[Cc", "acb", 2},
        {"ESC [ Z is ignored", "ab\x1b[Zc", "abc", 3},
        {"E0 47 is Home", "bc\xE0\x47" "a", "abc", 1},
        {"E0 4F is End", "bc\x01\xE0\x4F" "d", "bcd", 3},
        {"E0 53 is Delete", "abc\xE0\x53", "ab", 2},
        {"E0 with other byte ignored", "ab\xE0\x20" "c", "abc", 3},
        {"Ctrl-A then insert", "bc\x01" "a", "abc", 1},
        {"Ctrl-E goes to the end", "bc\x01\x05" "d", "bcd", 3},
        {"Ctrl-B Ctrl-F", "ac\x02\x02\x06" "b", "abc", 2},
        {"Ctrl-K cuts to the end", "abcdef\x01\x06\x06\x0b", "ab", 2},
        {"Ctrl-U clears", "abc def\x15", "", 0},
        {"Ctrl-W deletes a word", "abc def  \x17", "abc ", 4},
        {"Ctrl-W inside the line", "abc def\x02\x02\x17", "abc ef", 4},
        {"Backspace at the end", "abc\x08", "ab", 2},
        {"DEL inside the line", "abc\x02\x7f", "ac", 1},
        {"Backspace at the start rings", "\x08" "a", "a", 1},
        {"NUL and LF ignored", std::string("a\0\nb", 4), "ab", 2},
        {"Ctrl-D on a non-empty line", "ab\x04", "ab", 2},
        {"Tab with one candidate", "sh\t", "show ", 5},
        {"Tab after a completed word", "dbg lev\t", "dbg level ", 10},
        {"Tab on a whole parent name", "configure\t", "configure terminal ", 19},
        {"Tab with several candidates", "s\t", "s", 1},
        {"Tab after a pipe", "show x | inc\t", "show x | include ", 17},
    };
    for (const auto& c : cases) {
        CLITestTree tree;
        feed(tree, c.bytes);
        EXPECT_EQ(line(tree), c.line) << c.name;
        EXPECT_EQ(tree.client()->cursor, c.cursor) << c.name;
        // No row contains a carriage return, so nothing may have run.
        EXPECT_TRUE(tree.calls.empty()) << c.name;
    }
}

TEST(CLIEditor, EchoesWhatItEdits) {
    CLITestTree tree;
    feed(tree, "");
    // The empty feed printed nothing, so the first prompt comes from this call.
    cli_prepare(tree.def());
    EXPECT_EQ(tree.out(), "\r\n> ");
    cli_clearOutBuf(tree.def());
    feed(tree, "abc\x08");
    EXPECT_EQ(tree.out(), "abc\b \b");
    cli_clearOutBuf(tree.def());
    feed(tree, "\x02" "X");
    // Ctrl-B echoes one backspace. The insert prints X and the shifted "b", and a last backspace
    // puts the terminal cursor back after X.
    EXPECT_EQ(tree.out(), "\bXb\b");
    cli_clearOutBuf(tree.def());
    feed(tree, "\x01");
    // Home returns the carriage and reprints the prompt, which leaves the cursor on the first
    // character of the text.
    EXPECT_EQ(tree.out(), "\r> ");
}

TEST(CLIEditor, EnterRunsTheLineAndCtrlDQuits) {
    CLITestTree tree;
    EXPECT_EQ(feed(tree, "set /a b\r"), 0);
    ASSERT_EQ(tree.calls.size(), 1u);
    EXPECT_EQ(tree.calls[0].args, (std::vector<std::string>{"/a", "b"}));
    EXPECT_EQ(line(tree), "");

    cli_clearOutBuf(tree.def());
    // Ctrl-D quits here because Enter has emptied the line; on "ab" the byte table shows it doing
    // nothing.
    EXPECT_EQ(feed(tree, "\x04"), CLI_QUIT);
    EXPECT_EQ(tree.out(), "quit\r\n");

    CLITestTree typed;
    EXPECT_EQ(feed(typed, "QuIt\r"), CLI_QUIT);
    CLITestTree logout;
    EXPECT_EQ(feed(logout, "logout\r"), CLI_QUIT);
}

TEST(CLIEditor, ArrowRecallsHistory) {
    CLITestTree tree;
    feed(tree, "show /one\r");
    feed(tree, "show /two\r");
    feed(tree, "\x1b[A");
    EXPECT_EQ(line(tree), "show /two");
    feed(tree, "\x1b[A");
    EXPECT_EQ(line(tree), "show /one");
    feed(tree, "\x1b[B");
    EXPECT_EQ(line(tree), "show /two");
    // Recall goes round: with two entries, Down from the newer one wraps to "/one", and Ctrl-P
    // (0x10) then steps back like Up and wraps to "/two".
    feed(tree, "\x1b[B");
    EXPECT_EQ(line(tree), "show /one");
    feed(tree, "\x10");
    EXPECT_EQ(line(tree), "show /two");
    // Drops the calls recorded while the history was filled, so the next check sees just the
    // recalled line.
    tree.calls.clear();
    feed(tree, "\r");
    ASSERT_EQ(tree.calls.size(), 1u);
    EXPECT_EQ(tree.calls[0].args, (std::vector<std::string>{"/two"}));
}

TEST(CLIEditor, HistoryKeepsOneOfTwoEqualLinesAndTheLast256) {
    CLITestTree tree;
    feed(tree, "show a\r");
    feed(tree, "SHOW A\r");
    feed(tree, "history\r");
    feed(tree, "show a?");
    // Lines are compared without regard to case and the first spelling stays. None of the three
    // later lines takes a second slot.
    EXPECT_EQ(tree.client()->history[0], "show a");
    EXPECT_EQ(tree.client()->history[1], "");

    CLITestTree full;
    // One line more than the 256 slots: "show 0" falls out and the rest move down one, so slot 255
    // holds "show 256".
    for (int i = 0; i < 257; ++i) feed(full, "show " + std::to_string(i) + "\r");
    EXPECT_EQ(full.client()->history[0], "show 1");
    EXPECT_EQ(full.client()->history[255], "show 256");
    full.run("history");
    std::string out = full.out();
    EXPECT_NE(out.find("  0. show 1\r\n"), std::string::npos);
    EXPECT_NE(out.find("255. show 256\r\n"), std::string::npos);
    EXPECT_EQ(out.find("show 0\r\n"), std::string::npos);
}

TEST(CLIEditor, QuestionMarkAtTheEndShowsHelpAndKeepsTheLine) {
    CLITestTree tree;
    feed(tree, "dbg l?");
    EXPECT_TRUE(tree.calls.empty());
    std::string out = tree.out();
    EXPECT_NE(out.find("  level"), std::string::npos);
    EXPECT_EQ(line(tree), "dbg l");
    // Nine characters are the line break (2), the prompt (2) and "dbg l" (5): after the help, the
    // unfinished line is drawn again.
    EXPECT_EQ(out.substr(out.size() - 9), "\r\n> dbg l");
    feed(tree, "evel 4\r");
    ASSERT_EQ(tree.calls.size(), 1u);
    EXPECT_EQ(tree.calls[0].args, (std::vector<std::string>{"level", "4"}));
}

TEST(CLIEditor, SecondTabListsTheCandidates) {
    CLITestTree tree;
    feed(tree, "s\t");
    // The first Tab cannot choose between set, show and start-transaction, so it just rings.
    EXPECT_EQ(tree.out().substr(tree.out().size() - 2), "s\a");
    cli_clearOutBuf(tree.def());
    feed(tree, "\t");
    EXPECT_EQ(tree.out(), "\r\nset      show      start-transaction \r\n\r\n> s");

    // dbg has seven children and the listing breaks after four names, so this covers a second row.
    CLITestTree many;
    feed(many, "dbg \t\t");
    EXPECT_NE(many.out().find("refs      csv      level      timestamp \r\n"
                              "syslog      output      output1 \r\n"),
              std::string::npos);

    CLITestTree none;
    feed(none, "zz\t");
    EXPECT_EQ(none.out().back(), '\a');
    EXPECT_EQ(line(none), "zz");
}

TEST(CLIEditor, LongLinesRingInsteadOfOverflowing) {
    CLITestTree tree;
    feed(tree, std::string(CLI_LINE_SIZE + 10, 'x'));
    // Of the CLI_LINE_SIZE + 10 characters the last eleven are refused.
    EXPECT_EQ(tree.client()->len, CLI_LINE_SIZE - 1);
    // In a full line, a character typed inside it replaces the one under the cursor: Ctrl-B moves
    // to CLI_LINE_SIZE - 2, and "y" lands there without changing the length.
    feed(tree, "\x02y");
    EXPECT_EQ(tree.client()->len, CLI_LINE_SIZE - 1);
    EXPECT_EQ(tree.client()->cmd[CLI_LINE_SIZE - 2], 'y');
}

TEST(CLIEditor, CtrlZLeavesConfigurationMode) {
    CLITestTree tree;
    feed(tree, "configure terminal\r");
    EXPECT_EQ(tree.client()->mode, MODE_CONFIG);
    feed(tree, "abc\x1a");
    EXPECT_EQ(tree.client()->mode, MODE_EXEC);
    EXPECT_EQ(line(tree), "");
}

// Login states: passwords, the first user's included, are never echoed.
struct LoginWorld {
    static int auth(cli_def*, const char* user, const char* password, void*) {
        // Zero accepts the login; the enable callback further down has the opposite sense and
        // returns 1 to accept.
        return std::string(user) == "admin" && std::string(password) == "pw" ? 0 : 1;
    }
    static int firstLogin(cli_def*) { return noUser ? 1 : 0; }
    static int createUser(cli_def*, const char* user, const char*) {
        created = user;
        // Makes the next firstLogin() return 0, since a user now exists.
        noUser = false;
        return 0;
    }
    // Static, because the callbacks are static functions without an object. The value outlives a
    // test, so a test that depends on it must set it first.
    static inline bool noUser = true;
    static inline std::string created;
};

TEST(CLIEditor, LoginAndFirstUserStatesNeverEchoPasswords) {
    LoginWorld::noUser = true;
    CLITestTree tree(false);
    cli_set_auth_callback(tree.def(), LoginWorld::auth);
    cli_set_is_first_login_callback(tree.def(), LoginWorld::firstLogin);
    cli_set_create_first_user_callback(tree.def(), LoginWorld::createUser);
    cli_client_init(tree.def(), 0, nullptr, nullptr, true);
    EXPECT_EQ(tree.client()->state, STATE_FIRST_USER);
    feed(tree, "");
    cli_prepare(tree.def());
    EXPECT_EQ(tree.out(), "\r\nPlease create the first user.\nUsername: ");

    feed(tree, "admin\r");
    EXPECT_EQ(tree.client()->state, STATE_FIRST_PASSWORD);
    cli_clearOutBuf(tree.def());
    feed(tree, "secret");
    EXPECT_EQ(tree.out(), "");
    feed(tree, "\r");
    EXPECT_EQ(LoginWorld::created, "admin");
    // Creating the user does not log in; the new name and password must be typed again.
    EXPECT_EQ(tree.client()->state, STATE_LOGIN);
    EXPECT_EQ(tree.out().find("secret"), std::string::npos);

    feed(tree, "admin\r");
    cli_clearOutBuf(tree.def());
    feed(tree, "wrong\r");
    EXPECT_EQ(tree.out().find("wrong"), std::string::npos);
    EXPECT_NE(tree.out().find("\r\n\r\nAccess denied\r\n"), std::string::npos);
    EXPECT_EQ(tree.client()->state, STATE_LOGIN);
    // A refused password leads back to the user name, so the name has to be sent again before
    // "pw".
    feed(tree, "admin\r");
    cli_clearOutBuf(tree.def());
    feed(tree, "pw\r");
    EXPECT_EQ(tree.client()->state, STATE_NORMAL);
    EXPECT_EQ(tree.out(), "\r\n\r\nadmin@> ");
    EXPECT_EQ(feed(tree, "quit\r"), CLI_QUIT);
}

TEST(CLIEditor, QuitAtTheUserNamePromptEndsTheClient) {
    CLITestTree tree(false);
    // Without a first-login callback the client starts at STATE_LOGIN, where "quit" ends it
    // instead of being taken as a user name.
    cli_set_auth_callback(tree.def(), LoginWorld::auth);
    cli_client_init(tree.def(), 0, nullptr, nullptr, true);
    EXPECT_EQ(tree.client()->state, STATE_LOGIN);
    EXPECT_EQ(feed(tree, "quit\r"), CLI_QUIT);
}

TEST(CLIEditor, EnablePasswordIsNotEchoed) {
    CLITestTree tree(false);
    cli_register_command(tree.def(), nullptr, "enable", cli_int_enable, 0, MODE_EXEC, nullptr);
    cli_register_command(tree.def(), nullptr, "disable", cli_int_disable, 0, MODE_EXEC, nullptr);
    cli_set_enable_callback(tree.def(),
                            [](cli_def*, const char* pw) { return std::string(pw) == "en" ? 1 : 0; });
    cli_client_init(tree.def(), 0, nullptr, nullptr, true);
    feed(tree, "enable\r");
    EXPECT_EQ(tree.client()->state, STATE_ENABLE_PASSWORD);
    cli_clearOutBuf(tree.def());
    feed(tree, "en\r");
    EXPECT_EQ(tree.client()->state, STATE_ENABLE);
    // Nothing stands before the new prompt, so the password characters were not echoed.
    EXPECT_EQ(tree.out(), "\r\n# ");
    cli_clearOutBuf(tree.def());
    feed(tree, "disable\r");
    EXPECT_EQ(tree.client()->privilege, PRIVILEGE_UNPRIVILEGED);
}

TEST(CLIEditor, SocketClientGetsTheOptionBytesFirst) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CLITestTree tree(false);
    cli_set_banner(tree.def(), "BANNER");
    cli_set_hostname(tree.def(), "HOST");
    ASSERT_EQ(cli_client_init(tree.def(), fds[0], nullptr, nullptr, false), 0);
    cli_prepare(tree.def());
    char buffer[256];
    // MSG_DONTWAIT makes the test fail instead of hang when nothing was sent.
    ssize_t n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    const std::string expected =
        "\xFF\xFB\x03\xFF\xFB\x01\xFF\xFD\x03\xFF\xFD\x01"
        "BANNER\r\n\r\nHOST> ";
    EXPECT_EQ(std::string(buffer, n), expected);
    // The client closes its own descriptor, and only that one.
    cli_client_done(tree.def());
    // Zero means end of stream. This recv blocks, so it would hang if cli_client_done had left
    // fds[0] open.
    EXPECT_EQ(recv(fds[1], buffer, sizeof buffer, 0), 0);
    close(fds[1]);
}

}  // namespace
