// The per-client side of the command-line engine: session states, the
// telnet bytes, escape sequences, the line editor, history and completion.
#include "libagent/CLIEngine.h"

#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr unsigned char CTRL_A = 0x01, CTRL_B = 0x02, CTRL_C = 0x03, CTRL_D = 0x04, CTRL_E = 0x05,
                        CTRL_F = 0x06, CTRL_H = 0x08, TAB = 0x09, LF = 0x0A, CTRL_K = 0x0B,
                        CTRL_L = 0x0C, CR = 0x0D, CTRL_N = 0x0E, CTRL_P = 0x10, CTRL_U = 0x15,
                        CTRL_W = 0x17, CTRL_Z = 0x1A, ESC = 0x1B, DEL = 0x7F;
constexpr unsigned char IAC = 0xFF, SB_LAST = 0xFA;

// Telnet negotiation: we will suppress go-ahead and echo, and ask the
// client to do the same.
const unsigned char kNegotiate[] = {0xFF, 0xFB, 0x03, 0xFF, 0xFB, 0x01,
                                    0xFF, 0xFD, 0x03, 0xFF, 0xFD, 0x01};

const char* const kFilterNames[] = {"begin", "between", "count", "exclude", "include"};

// Input comes one byte per call, so the place reached inside a telnet command or an escape
// sequence is kept in the client between calls.
enum { TELNET_DATA = 0, TELNET_IAC = 1, TELNET_OPTION = 2 };
enum { ESC_NONE = 0, ESC_START = 1, ESC_BRACKET = 2, ESC_PC = 3 };

// Passwords are never echoed, the first user's one included.
bool echoing(const cli_client* c) {
    return c->state == STATE_LOGIN || c->state == STATE_NORMAL || c->state == STATE_ENABLE ||
           c->state == STATE_FIRST_USER;
}

bool passwordState(const cli_client* c) {
    return c->state == STATE_PASSWORD || c->state == STATE_ENABLE_PASSWORD ||
           c->state == STATE_FIRST_PASSWORD;
}

bool commandState(const cli_client* c) { return c->state == STATE_NORMAL || c->state == STATE_ENABLE; }

void put(cli_def* cli, const char* text, int length = -1) { cli_puts(cli, text, length); }

void repeat(cli_def* cli, char ch, int count) {
    if (count <= 0) return;
    std::string text(count, ch);
    put(cli, text.data(), count);
}

void bell(cli_def* cli) { put(cli, "\a", 1); }

// Builds the prompt as user@, host, mode string and prompt character. A registered host name
// function replaces the stored name and does its own output.
void showCommandPrompt(cli_def* cli) {
    cli_client* c = cli->client;
    if (!c->username.empty()) cli_printf(cli, "%s@", c->username.c_str());
    if (cli->global->hostname_func)
        cli->global->hostname_func(cli);
    else if (!cli->global->hostname.empty())
        put(cli, cli->global->hostname.c_str());
    put(cli, c->modestring.c_str());
    put(cli, c->promptchar.c_str());
}

void showPrompt(cli_def* cli) {
    switch (cli->client->state) {
    case STATE_LOGIN:
        put(cli, "Login\n");
        put(cli, "Username: ");
        break;
    case STATE_FIRST_USER:
        put(cli, "Please create the first user.\n");
        put(cli, "Username: ");
        break;
    case STATE_PASSWORD:
    case STATE_ENABLE_PASSWORD:
    case STATE_FIRST_PASSWORD:
        put(cli, "Password: ");
        break;
    default:
        showCommandPrompt(cli);
        break;
    }
}

// Replaces the edit buffer without any output, so callers print the text themselves. Text longer
// than CLI_LINE_SIZE - 1 is cut to leave room for the NUL.
void setLine(cli_client* c, const char* text) {
    size_t n = strnlen(text, CLI_LINE_SIZE - 1);
    memcpy(c->cmd, text, n);
    c->cmd[n] = '\0';
    c->len = c->cursor = static_cast<int>(n);
}

// Empties the line and, when it is visible, wipes it from the terminal first, while the old counts
// are known: "abcd" with the cursor at 2 takes 2 backspaces, 4 spaces and 4 backspaces.
void clearLine(cli_def* cli) {
    cli_client* c = cli->client;
    if (echoing(c)) {
        repeat(cli, '\b', c->cursor);
        repeat(cli, ' ', c->len);
        repeat(cli, '\b', c->len);
    }
    c->cmd[0] = '\0';
    c->len = c->cursor = 0;
}

// Removes [from, cursor) and redraws the rest of the line.
void deleteBefore(cli_def* cli, int from) {
    cli_client* c = cli->client;
    int gone = c->cursor - from;
    if (gone <= 0) return;
    bool atEnd = c->cursor == c->len;
    memmove(c->cmd + from, c->cmd + c->cursor, c->len - c->cursor + 1);
    c->len -= gone;
    c->cursor = from;
    if (!echoing(c)) return;
    if (atEnd && gone == 1) {
        put(cli, "\b \b", 3);
        return;
    }
    // From "abcde" with the cursor at 3 and from at 1, "ade" is left: 2 backspaces, "de", 2 spaces
    // over the old end, then 4 backspaces to stand after the "a".
    repeat(cli, '\b', gone);
    put(cli, c->cmd + from, c->len - from);
    repeat(cli, ' ', gone);
    repeat(cli, '\b', c->len - from + gone);
}

// Slots fill from 0 upwards, so the highest used one is the newest. Each new line starts at
// in_history 0, hence the first Ctrl-P wraps to the newest entry; with 3 entries it shows 2, 1, 0,
// 2. Ctrl-N past the newest wraps to the oldest. With no history the line stays as it is.
void recallHistory(cli_def* cli, bool previous) {
    cli_client* c = cli->client;
    int pos = c->in_history;
    if (previous) {
        if (pos - 1 < 0) {
            pos = -1;
            for (int i = CLI_HISTORY_SIZE - 1; i >= 0; --i)
                if (!c->history[i].empty()) {
                    pos = i;
                    break;
                }
            if (pos < 0) return;
        } else {
            --pos;
            if (c->history[pos].empty()) return;
        }
    } else {
        ++pos;
        if (pos >= CLI_HISTORY_SIZE || c->history[pos].empty()) {
            pos = -1;
            for (int i = 0; i < CLI_HISTORY_SIZE; ++i)
                if (!c->history[i].empty()) {
                    pos = i;
                    break;
                }
            if (pos < 0) return;
        }
    }
    c->in_history = pos;
    clearLine(cli);
    setLine(c, c->history[pos].c_str());
    put(cli, c->cmd, c->len);
}

// Candidates for the last word of the line; *extend is set when they are
// the children of a completed command, to be added after it.
std::vector<std::string> completions(cli_def* cli, bool* extend) {
    cli_client* c = cli->client;
    *extend = false;
    std::vector<std::string> result;
    std::vector<std::string> words(CLI_MAX_WORDS + 1);
    bool pipes[CLI_MAX_WORDS + 1];
    int n = cli_parse_line(c->cmd, words.data(), pipes, CLI_MAX_WORDS);
    // A trailing space means a new word has begun: "show " becomes "show" and "", and the empty
    // word then matches every usable child of show.
    if (c->len > 0 && c->cmd[c->len - 1] == ' ') {
        words[n].clear();
        pipes[n++] = false;
    }
    if (n == 0) return result;
    int lastPipe = -1;
    for (int i = 0; i < n; ++i)
        if (pipes[i]) lastPipe = i;
    // After a pipe only filter names are offered: all of them straight after it, the matching ones
    // for a partly typed word ("in" gives "include"), and nothing for the filter's own arguments.
    if (lastPipe >= 0) {
        if (lastPipe == n - 1) {
            result.assign(std::begin(kFilterNames), std::end(kFilterNames));
        } else if (lastPipe == n - 2) {
            const std::string& word = words[n - 1];
            for (const char* name : kFilterNames)
                if (strncmp(name, word.c_str(), word.size()) == 0 && strlen(name) != word.size())
                    result.push_back(name);
        }
        return result;
    }
    cli_command* list = cli->global->commands;
    auto usable = [cli](const cli_command* cmd) {
        return cli->client->privilege >= cmd->privilege &&
               (cmd->mode == MODE_ANY || cmd->mode == cli->client->mode);
    };
    for (int i = 0; i < n; ++i) {
        const std::string& word = words[i];
        if (i == n - 1) {
            // An exact name wins over longer names sharing the prefix, so its children are offered
            // instead of its siblings; an exact name without children yields an empty list.
            for (cli_command* cmd = list; cmd; cmd = cmd->next) {
                if (usable(cmd) && strcasecmp(cmd->command.c_str(), word.c_str()) == 0) {
                    *extend = true;
                    for (cli_command* child = cmd->children; child; child = child->next)
                        if (usable(child)) result.push_back(child->command);
                    return result;
                }
            }
            for (cli_command* cmd = list; cmd; cmd = cmd->next)
                if (usable(cmd) && strncasecmp(cmd->command.c_str(), word.c_str(), word.size()) == 0)
                    result.push_back(cmd->command);
            return result;
        }
        cli_command* next = nullptr;
        for (cli_command* cmd = list; cmd; cmd = cmd->next) {
            // An earlier word may be abbreviated down to unique_len characters, yet all that was
            // typed must match. For "show" with unique_len 3, "sho" passes, "sh" fails the first
            // test and "shox" the second.
            if (usable(cmd) && strncasecmp(cmd->command.c_str(), word.c_str(), cmd->unique_len) == 0 &&
                strncasecmp(cmd->command.c_str(), word.c_str(), word.size()) == 0) {
                next = cmd;
                break;
            }
        }
        if (!next) return result;
        list = next->children;
    }
    return result;
}

// Works only at the end of a visible, non-empty line, since the code below replaces or extends the
// line's tail.
void complete(cli_def* cli) {
    cli_client* c = cli->client;
    if (!echoing(c) || c->cursor != c->len || c->len == 0) return;
    bool extend = false;
    std::vector<std::string> candidates = completions(cli, &extend);
    if (candidates.empty()) {
        bell(cli);
        return;
    }
    if (candidates.size() == 1) {
        // The whole word is rewritten, not just its missing part, so "SH" turns into "show ". When
        // extending, start stays at the end and a space plus the child's name is appended.
        int start = c->len;
        if (!extend)
            while (start > 0 && c->cmd[start - 1] != ' ' && c->cmd[start - 1] != '|') --start;
        std::string text = (extend ? " " : "") + candidates[0] + " ";
        if (start + text.size() > CLI_LINE_SIZE - 1) {
            bell(cli);
            return;
        }
        repeat(cli, '\b', c->len - start);
        memcpy(c->cmd + start, text.data(), text.size());
        c->len = c->cursor = start + static_cast<int>(text.size());
        c->cmd[c->len] = '\0';
        put(cli, text.data(), static_cast<int>(text.size()));
        return;
    }
    // lastchar still holds the previous byte here, as cli_handle_event updates it after editLine.
    // The first Tab therefore only rings, and a second in a row prints the list.
    if (c->lastchar != TAB) {
        bell(cli);
        return;
    }
    put(cli, "\r\n");
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i % 4 != 0) put(cli, "     ");
        cli_printf(cli, "%s ", candidates[i].c_str());
        if (i % 4 == 3) put(cli, "\r\n");
    }
    if (candidates.size() % 4 != 0) put(cli, "\r\n");
    c->showprompt = true;
}

void insertChar(cli_def* cli, unsigned char ch) {
    cli_client* c = cli->client;
    if (c->cursor == c->len) {
        if (c->len >= CLI_LINE_SIZE - 1) {
            bell(cli);
            return;
        }
        c->cmd[c->len++] = static_cast<char>(ch);
        c->cmd[c->len] = '\0';
        c->cursor = c->len;
        if (echoing(c)) put(cli, reinterpret_cast<const char*>(&ch), 1);
        return;
    }
    // Unlike appending, which rings the bell on a full line, inserting drops the last character of
    // a nearly full one, so the tail and its NUL moved below stay inside the buffer.
    if (c->len >= CLI_LINE_SIZE - 2) {
        --c->len;
        c->cmd[c->len] = '\0';
    }
    memmove(c->cmd + c->cursor + 1, c->cmd + c->cursor, c->len - c->cursor + 1);
    c->cmd[c->cursor] = static_cast<char>(ch);
    ++c->len;
    if (echoing(c)) {
        put(cli, c->cmd + c->cursor, c->len - c->cursor);
        repeat(cli, '\b', c->len - c->cursor - 1);
    }
    ++c->cursor;
}

// One character into the line; answers true when the line is complete.
bool editLine(cli_def* cli, unsigned char ch) {
    cli_client* c = cli->client;
    switch (ch) {
    // Telnet ends a line with CR LF or CR NUL; CR alone completes it and the byte after it is
    // dropped here, or it would enter the next line.
    case 0:
    case LF:
        return false;
    case CTRL_A:
        c->cursor = 0;
        if (commandState(c)) {
            put(cli, "\r");
            showCommandPrompt(cli);
        }
        return false;
    case CTRL_B:
        if (c->cursor > 0) {
            --c->cursor;
            if (echoing(c)) put(cli, "\b", 1);
        }
        return false;
    case CTRL_F:
        if (c->cursor < c->len) {
            if (echoing(c)) put(cli, c->cmd + c->cursor, 1);
            ++c->cursor;
        }
        return false;
    case CTRL_C:
        bell(cli);
        return false;
    case CTRL_D:
        // Ctrl-D submits a password as typed; on an empty line elsewhere it stands for "quit",
        // which cli_handle_event then recognises, and on a non-empty one it does nothing.
        if (passwordState(c)) return true;
        if (c->len == 0) {
            setLine(c, "quit");
            put(cli, "quit\r\n");
            return true;
        }
        return false;
    case CTRL_E:
        if (echoing(c)) put(cli, c->cmd + c->cursor, c->len - c->cursor);
        c->cursor = c->len;
        return false;
    case CTRL_H:
    case DEL:
        if (c->cursor == 0)
            bell(cli);
        else
            deleteBefore(cli, c->cursor - 1);
        return false;
    case TAB:
        complete(cli);
        return false;
    case CTRL_K:
        if (echoing(c)) {
            repeat(cli, ' ', c->len - c->cursor);
            repeat(cli, '\b', c->len - c->cursor);
        }
        c->len = c->cursor;
        c->cmd[c->len] = '\0';
        return false;
    case CTRL_L:
        if (commandState(c)) {
            put(cli, "\r\n");
            showCommandPrompt(cli);
            put(cli, c->cmd, c->len);
            repeat(cli, '\b', c->len - c->cursor);
        }
        return false;
    case CR:
        if (echoing(c)) put(cli, "\r\n");
        return true;
    case CTRL_N:
    case CTRL_P:
        if (!passwordState(c)) recallHistory(cli, ch == CTRL_P);
        return false;
    case CTRL_U:
        clearLine(cli);
        return false;
    case CTRL_W: {
        // Spaces before the cursor go first, then the word: in "show ver  " from moves from 10 to
        // 8 to 5, leaving "show ".
        int from = c->cursor;
        while (from > 0 && c->cmd[from - 1] == ' ') --from;
        while (from > 0 && c->cmd[from - 1] != ' ') --from;
        deleteBefore(cli, from);
        return false;
    }
    case CTRL_Z:
        if (c->mode != MODE_EXEC) {
            clearLine(cli);
            cli_set_configmode(cli, MODE_EXEC, nullptr);
            c->showprompt = true;
        }
        return false;
    default:
        break;
    }
    // Taken before insertChar moves the cursor: only a '?' typed at the end asks for help, one in
    // the middle is ordinary text.
    bool atEnd = c->cursor == c->len;
    insertChar(cli, ch);
    if (ch == '?' && atEnd && c->cursor == c->len && echoing(c)) {
        put(cli, "\r\n");
        c->pending_help = true;
        // For "show ?" the length is 6 and pending_len 5, so after the help cli_prepare puts "show
        // " back for further typing.
        c->pending_len = c->len - 1;
        return true;
    }
    return false;
}

// The telnet and escape-sequence layer; answers false for a byte it took.
bool translate(cli_client* c, unsigned char& ch) {
    // Tested first because an option byte may have any value, IAC and ESC included, and must be
    // swallowed whatever it is.
    if (c->telnet_state == TELNET_OPTION) {
        c->telnet_state = TELNET_DATA;
        return false;
    }
    if (c->telnet_state == TELNET_IAC) {
        // A doubled IAC stands for one data byte 0xFF and goes on to the editor.
        if (ch == IAC) {
            c->telnet_state = TELNET_DATA;
        } else {
            // Commands above SB_LAST, 0xFB to 0xFE, are followed by an option byte, which has to
            // be skipped as well; for the rest the sequence ends here.
            c->telnet_state = ch > SB_LAST ? TELNET_OPTION : TELNET_DATA;
            return false;
        }
    } else if (ch == IAC) {
        c->telnet_state = TELNET_IAC;
        return false;
    } else if (c->esc_state == ESC_START) {
        c->esc_state = ch == '[' ? ESC_BRACKET : ESC_NONE;
        return false;
    } else if (c->esc_state == ESC_BRACKET) {
        c->esc_state = ESC_NONE;
        // Cursor keys become the matching control characters, so editLine has one path for both;
        // an unknown final byte is dropped.
        switch (ch) {
        case 'A': ch = CTRL_P; return true;
        case 'B': ch = CTRL_N; return true;
        case 'C': ch = CTRL_F; return true;
        case 'D': ch = CTRL_B; return true;
        default: return false;
        }
    } else if (c->esc_state == ESC_PC) {
        c->esc_state = ESC_NONE;
        switch (ch) {
        case 0x47: ch = CTRL_A; return true;
        case 0x48:
        case 0x49: ch = CTRL_P; return true;
        case 0x4B: ch = CTRL_B; return true;
        case 0x4D: ch = CTRL_F; return true;
        case 0x4F: ch = CTRL_E; return true;
        case 0x50:
        case 0x51: ch = CTRL_N; return true;
        case 0x53: ch = CTRL_H; return true;
        default: return false;
        }
    } else if (ch == ESC) {
        c->esc_state = ESC_START;
        return false;
    } else if (ch == 0xE0) {
        c->esc_state = ESC_PC;
        return false;
    }
    return true;
}

}  // namespace

// Returns CLI_ERROR with cli->client unchanged when memory runs out; otherwise the new client
// stays attached to cli until cli_client_done.
int cli_client_init(cli_def* cli, int sockfd, FILE* stream, void* context, bool capture) {
    cli_client* c = new (std::nothrow) cli_client;
    if (!c) return CLI_ERROR;
    cli->client = c;
    c->context = context;
    cli_set_privilege(cli, PRIVILEGE_UNPRIVILEGED);
    cli_set_configmode(cli, MODE_EXEC, nullptr);
    c->client = stream;
    c->sockfd = sockfd;
    if (stream) setvbuf(stream, nullptr, _IONBF, 0);
    // Descriptor 0 means no socket here, so there is no telnet peer to negotiate with.
    // MSG_NOSIGNAL keeps a peer that has already left from raising SIGPIPE.
    if (sockfd != 0) send(sockfd, kNegotiate, sizeof kNegotiate, MSG_NOSIGNAL);
    c->capturing = capture;
    if (!cli->global->banner.empty()) cli_error(cli, "%s", cli->global->banner.c_str());
    cli_set_privilege(cli, PRIVILEGE_UNPRIVILEGED);
    cli_set_configmode(cli, MODE_EXEC, nullptr);
    // Runs before the starting state is picked, so a state set by the callback would be
    // overwritten below.
    if (cli->global->session_callback) cli->global->session_callback(cli);
    // Creating the first user takes precedence; otherwise either callback being present demands a
    // login, and with neither the client goes straight to commands.
    if (cli->global->is_first_login_callback && cli->global->is_first_login_callback(cli))
        c->state = STATE_FIRST_USER;
    else if (cli->global->auth_callback || cli->global->is_first_login_callback)
        c->state = STATE_LOGIN;
    else
        c->state = STATE_NORMAL;
    return CLI_OK;
}

// A second call does nothing, because client is null by then. The session context is released
// while the client still exists, and the socket is closed before the delete, as cli_closesocket
// reads the client.
void cli_client_done(cli_def* cli) {
    cli_client* c = cli->client;
    if (!c) return;
    if (cli->global && cli->global->destroy_session_callback && c->context)
        cli->global->destroy_session_callback(c->context);
    cli_closesocket(cli);
    delete c;
    cli->client = nullptr;
}

void cli_closesocket(cli_def* cli) {
    cli_client* c = cli->client;
    if (c && c->sockfd > 0) {
        close(c->sockfd);
        // 0 marks the socket as gone, so a repeated call cannot close a descriptor number that has
        // since been reused.
        c->sockfd = 0;
    }
}

void cli_set_client_ip(cli_def* cli, const char* ip) { cli->client->client_ip.assign(ip ? ip : "", 0, 39); }

void cli_reprompt(cli_def* cli) { cli->client->showprompt = true; }

// Has to run before each new line is read: cli_handle_event ignores bytes until line_state is
// LINE_READING, which is set here. It also redraws in mid-line when showprompt was raised, as
// after a Tab listing.
void cli_prepare(cli_def* cli) {
    cli_client* c = cli->client;
    if (c->line_state == LINE_NEW) {
        c->lastchar = 0;
        c->in_history = 0;
        c->showprompt = true;
        if (c->pending_help) {
            c->pending_help = false;
            c->cmd[c->pending_len] = '\0';
            c->len = c->cursor = c->pending_len;
        } else {
            c->cmd[0] = '\0';
            c->len = c->cursor = 0;
        }
        c->line_state = LINE_READING;
    }
    if (c->showprompt) {
        if (echoing(c)) put(cli, "\r\n");
        showPrompt(cli);
        if (commandState(c)) {
            put(cli, c->cmd, c->len);
            repeat(cli, '\b', c->len - c->cursor);
        }
        c->showprompt = false;
    }
}

void cli_add_history(cli_def* cli, const char* line) {
    cli_client* c = cli->client;
    for (int i = 0; i < CLI_HISTORY_SIZE; ++i) {
        if (c->history[i].empty()) {
            if (i == 0 || strcasecmp(c->history[i - 1].c_str(), line) != 0) c->history[i] = line;
            return;
        }
    }
    // With all slots taken, swapping carries the oldest entry to the end, where it is overwritten:
    // A B C becomes B C A, then B C D.
    for (int i = 0; i < CLI_HISTORY_SIZE - 1; ++i) c->history[i].swap(c->history[i + 1]);
    c->history[CLI_HISTORY_SIZE - 1] = line;
}

// Feeds one byte through translate and editLine and acts on the line once it is complete. CLI_QUIT
// tells the caller to end the session; line_state then stays LINE_COMPLETE, so later bytes are
// ignored.
int cli_handle_event(cli_def* cli, unsigned char ch, void*) {
    cli_client* c = cli->client;
    if (c->line_state != LINE_READING) return CLI_OK;
    if (!translate(c, ch)) return CLI_OK;
    bool done = editLine(cli, ch);
    c->lastchar = ch;
    if (!done) return CLI_OK;
    c->line_state = LINE_COMPLETE;

    std::string line(c->cmd, c->len);
    // The guard sees the line before anything else does, user names and passwords included, and a
    // refusal ends the session.
    if (c->line_guard && !c->line_guard(cli, line)) return CLI_QUIT;
    // Tested ahead of the state, so "quit" also leaves a login or password prompt.
    if (strcasecmp(line.c_str(), "quit") == 0) return CLI_QUIT;
    switch (c->state) {
    case STATE_LOGIN:
        if (!line.empty()) {
            c->username = line;
            c->state = STATE_PASSWORD;
        }
        c->showprompt = true;
        break;
    case STATE_PASSWORD:
        // auth_callback answers 0 for success. Without one every password is refused, which can
        // happen when only is_first_login_callback led to the login state.
        if (cli->global->auth_callback &&
            cli->global->auth_callback(cli, c->username.c_str(), line.c_str(), nullptr) == 0) {
            put(cli, "\r\n");
            c->state = STATE_NORMAL;
        } else {
            cli_error(cli, "\n\nAccess denied");
            c->username.clear();
            c->state = STATE_LOGIN;
        }
        c->showprompt = true;
        break;
    case STATE_ENABLE_PASSWORD:
        // Unlike with auth_callback, a non-zero answer means success here.
        if (cli->global->enable_callback && cli->global->enable_callback(cli, line.c_str())) {
            c->state = STATE_ENABLE;
            cli_set_privilege(cli, PRIVILEGE_PRIVILEGED);
        } else {
            cli_error(cli, "\n\nAccess denied");
            c->state = STATE_NORMAL;
        }
        break;
    case STATE_FIRST_USER:
        if (!line.empty()) {
            c->username = line;
            c->state = STATE_FIRST_PASSWORD;
        }
        c->showprompt = true;
        break;
    case STATE_FIRST_PASSWORD: {
        bool created = cli->global->create_first_user_callback &&
                       cli->global->create_first_user_callback(cli, c->username.c_str(), line.c_str()) == 0;
        // A created user still has to log in; a failure starts over with the user name.
        c->state = created ? STATE_LOGIN : STATE_FIRST_USER;
        c->showprompt = true;
        break;
    }
    default: {
        if (!line.empty() && line.back() != '?' && strcasecmp(line.c_str(), "history") != 0)
            cli_add_history(cli, line.c_str());
        if (cli_run_command(cli, line.c_str()) == CLI_QUIT) return CLI_QUIT;
        break;
    }
    }
    c->line_state = LINE_NEW;
    return CLI_OK;
}

// Runs commands from a stream under the given privilege and mode and puts the old ones back
// however the loop ends. It answers CLI_OK even when a command asked to quit, which ends the file,
// not the session.
int cli_file(cli_def* cli, FILE* stream, int privilege, int mode) {
    int oldPrivilege = cli_set_privilege(cli, privilege);
    int oldMode = cli_set_configmode(cli, mode, nullptr);
    char buffer[CLI_LINE_SIZE];
    while (fgets(buffer, sizeof buffer, stream)) {
        buffer[strcspn(buffer, "#\r\n")] = '\0';
        char* start = buffer;
        while (isspace(static_cast<unsigned char>(*start))) ++start;
        char* end = start + strlen(start);
        while (end > start && isspace(static_cast<unsigned char>(end[-1]))) --end;
        *end = '\0';
        if (!*start) continue;
        if (strcasecmp(start, "quit") == 0 || cli_run_command(cli, start) == CLI_QUIT) break;
    }
    cli_set_privilege(cli, oldPrivilege);
    cli_set_configmode(cli, oldMode, nullptr);
    return CLI_OK;
}
