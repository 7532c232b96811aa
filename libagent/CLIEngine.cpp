/*
 * Turns a typed line into a command call and carries what the command prints to the client.
 * cli_run_command splits the line, findCommand walks the command tree word by word, and
 * buildFilters turns the stages after "|" into a chain on cli_global that lives for one command
 * and is torn down by finishFilters. Printed text passes through vprint, which cuts it into lines,
 * then emitLine, which applies the chain, and ends in the print callback or in cli_puts.
 * Registration appends to the tree and recomputes the shortest accepted prefixes, so matching
 * relies on those being rebuilt after a change to the tree.
 */
#include "libagent/CLIEngine.h"

#include <sys/socket.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Decides what help listings show. findCommand makes its own checks instead, because it must also
// notice MODE_CONFIG commands while the client is in a deeper mode.
bool visible(cli_def* cli, const cli_command* c) {
    return cli->client->privilege >= c->privilege &&
           (c->mode == MODE_ANY || c->mode == cli->client->mode);
}

// Frees c, the siblings after it and their subtrees. To free a single command, its next pointer
// has to be cleared first, as cli_unregister_command does.
void freeCommands(cli_command* c) {
    while (c) {
        cli_command* next = c->next;
        freeCommands(c->children);
        delete c;
        c = next;
    }
}

// A command must be typed up to the first character that tells it from
// every sibling of the same privilege it could be confused with.
void buildShortest(cli_command* list) {
    for (cli_command* c = list; c; c = c->next) {
        unsigned unique = 1;
        for (cli_command* p = list; p; p = p->next) {
            if (p == c || p->privilege != c->privilege) continue;
            // Two commands bound to different modes do not lengthen each other's prefix; MODE_ANY
            // competes with every mode.
            if (c->mode != MODE_ANY && p->mode != MODE_ANY && c->mode != p->mode) continue;
            unsigned common = 0;
            while (common < c->command.size() && common < p->command.size() &&
                   c->command[common] == p->command[common])
                ++common;
            // "help" and "history" share one character, so both need two: "h" is refused and "he"
            // is accepted. If one name is the start of another, the length exceeds the shorter
            // name by one, and the full word still matches because the comparison then ends on
            // both terminating zeros.
            unique = std::max(unique, common + 1);
        }
        c->unique_len = unique;
        buildShortest(c->children);
    }
}

// Walks depth first, so a command is listed before its children. A command without a callback,
// such as "configure", gets no line of its own, but its children are still visited.
void showHelp(cli_def* cli, cli_command* list) {
    for (cli_command* c = list; c; c = c->next) {
        if (!c->command.empty() && c->callback && visible(cli, c))
            cli_error(cli, "  %-20s %s", cli_command_name(cli, c), c->help.c_str());
        showHelp(cli, c->children);
    }
}

// The first filter that answers anything but CLI_OK drops the line, and later filters do not see
// it. That is why "| include x | count" counts just the matching lines. The print callback
// receives the line without a line ending.
void emitLine(cli_def* cli, const char* line, bool filtered) {
    if (filtered)
        for (cli_filter* f = cli->global->filters; f; f = f->next)
            if (f->filter(cli, line, f->data)) return;
    if (cli->global->print_callback)
        cli->global->print_callback(cli, line);
    else
        cli_printf(cli, "%s\r\n", line);
}

// Joins the text left by an earlier buffered print with the new text and emits it line by line. A
// buffered "ab\ncd" emits "ab" and keeps "cd"; a following print of "e\n" emits "cde". The kept
// text comes out with whichever print is next, filtered or not as that print asks.
void vprint(cli_def* cli, bool filtered, bool buffered, const char* format, va_list ap) {
    cli_client* c = cli->client;
    if (!c) return;
    std::string text;
    // Swapping empties the client's buffer before anything is emitted, so the kept text cannot be
    // printed a second time.
    text.swap(c->buffer);
    va_list copy;
    // The measuring call uses up its argument list, so it works on a copy and leaves ap for the
    // real formatting.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        size_t at = text.size();
        // One extra character makes room for the zero that vsnprintf writes; the second resize
        // drops it again.
        text.resize(at + n + 1);
        vsnprintf(&text[at], n + 1, format, ap);
        text.resize(at + n);
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            // An unfinished last line waits in the buffer for a buffered print; otherwise it is
            // emitted as if it had ended.
            if (buffered) {
                c->buffer = text.substr(pos);
                return;
            }
            emitLine(cli, text.c_str() + pos, filtered);
            return;
        }
        // Overwriting the newline lets each line be passed on as a C string without copying it.
        text[nl] = '\0';
        emitLine(cli, text.c_str() + pos, filtered);
        pos = nl + 1;
    }
}

// Filters.

struct MatchFilter {
    int flags;  // 2: invert
    std::string pattern;
};

// Serves both "begin" and "between"; with hasTo false the range stays open once it has started.
struct RangeFilter {
    bool printing;
    std::string from;
    bool hasTo;
    std::string to;
};

struct CountFilter {
    int count;
};

int matchFilter(cli_def*, const char* line, void* data) {
    auto* state = static_cast<MatchFilter*>(data);
    // A null line marks the end of output. Each filter frees its own state then, so finishFilters
    // must make this call exactly once per filter.
    if (!line) {
        delete state;
        return CLI_OK;
    }
    bool found = strstr(line, state->pattern.c_str()) != nullptr;
    if (state->flags & 2) found = !found;
    return found ? CLI_OK : CLI_ERROR;
}

// Both boundary lines are shown. The opening line is not tested against the end pattern, so one
// holding both patterns leaves the range open. After it closes, a later line with the start
// pattern opens it again.
int rangeFilter(cli_def*, const char* line, void* data) {
    auto* state = static_cast<RangeFilter*>(data);
    if (!line) {
        delete state;
        return CLI_OK;
    }
    if (!state->printing) {
        if (!strstr(line, state->from.c_str())) return CLI_ERROR;
        state->printing = true;
        return CLI_OK;
    }
    if (state->hasTo && strstr(line, state->to.c_str())) state->printing = false;
    return CLI_OK;
}

// Swallows each line and counts those with at least one character that is not white space. The
// total goes out through cli_printf, past any filter that follows in the chain.
int countFilter(cli_def* cli, const char* line, void* data) {
    auto* state = static_cast<CountFilter*>(data);
    if (!line) {
        cli_printf(cli, "%d\r\n", state->count);
        delete state;
        return CLI_OK;
    }
    for (const char* p = line; *p; ++p) {
        if (!isspace(static_cast<unsigned char>(*p))) {
            ++state->count;
            break;
        }
    }
    return CLI_ERROR;
}

// Runs after a failed build as well as after a command, so a partly built chain is released too.
// The chain is detached first, which keeps text printed during the final calls from reaching
// filters already freed.
void finishFilters(cli_def* cli) {
    cli_filter* f = cli->global->filters;
    cli->global->filters = nullptr;
    while (f) {
        cli_filter* next = f->next;
        f->filter(cli, nullptr, f->data);
        delete f;
        f = next;
    }
}

// Adds at the end, so lines meet the filters in the order they were typed. The state now belongs
// to the filter function, which deletes it on the null line.
void appendFilter(cli_def* cli, cli_filter_func func, void* data) {
    cli_filter** tail = &cli->global->filters;
    while (*tail) tail = &(*tail)->next;
    *tail = new cli_filter{func, data, nullptr};
}

// Joins words from up to but not including to with single spaces, so the spacing typed between
// separate words is not kept.
std::string joinWords(char** words, int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
        if (i > from) text += ' ';
        text += words[i];
    }
    return text;
}

// The first name that starts with the typed word wins. "beg" gives "begin" and "bet" gives
// "between"; shorter forms are turned away before this list is searched.
const char* const kFilterNames[] = {"include", "exclude", "begin", "between", "count"};

// Builds the chain for the stages after the command stage. CLI_OK with
// *run true when the command should run.
int buildFilters(cli_def* cli, int num_words, char** words, const std::vector<int>& pipes,
                 bool* run) {
    *run = false;
    // For "show log | inc err | count" the pipes sit at 2 and 5 of 7 words. The first stage runs
    // from 3 to 5 and holds two words, the second from 6 to 7 and holds one.
    for (size_t s = 0; s < pipes.size(); ++s) {
        int first = pipes[s] + 1;
        int end = s + 1 < pipes.size() ? pipes[s + 1] : num_words;
        int count = end - first;
        // Catches a pipe at the end of the line and two pipes in a row, before words[first] is
        // read as a filter name.
        if (count <= 0) {
            cli_error(cli, "Missing filter");
            return CLI_ERROR;
        }
        const char* word = words[first];
        const char* last = words[end - 1];
        size_t lastLen = strlen(last);
        // A question mark ending a stage asks for help. The answer is CLI_OK with *run still
        // false, so the command does not run and no error is reported.
        if (lastLen && last[lastLen - 1] == '?') {
            if (count == 1) {
                cli_error(cli, "  %-20s %s", "begin", "Begin with lines that match");
                cli_error(cli, "  %-20s %s", "between", "Between lines that match");
                cli_error(cli, "  %-20s %s", "count", "Count of lines");
                cli_error(cli, "  %-20s %s", "exclude", "Exclude lines that match");
                cli_error(cli, "  %-20s %s", "include", "Include lines that match");
            } else {
                if (word[0] != 'c') cli_error(cli, "  WORD");
                // "count" takes no argument, so the line may end at once; the others need a name
                // and an argument before the question mark, hence three words.
                if (count >= 3 || word[0] == 'c') cli_error(cli, "  <cr>");
            }
            return CLI_OK;
        }
        size_t wordLen = strlen(word);
        if (wordLen <= 2 && word[0] == 'b') {
            cli_error(cli, "Ambiguous filter \"%s\" (begin, between)", word);
            return CLI_ERROR;
        }
        const char* name = nullptr;
        for (const char* candidate : kFilterNames) {
            if (strncmp(candidate, word, wordLen) == 0) {
                name = candidate;
                break;
            }
        }
        if (!name) {
            cli_error(cli, "Invalid filter \"%s\"", word);
            return CLI_ERROR;
        }
        int args = count - 1;
        if (name[0] == 'i' || name[0] == 'e') {
            if (args < 1) {
                cli_printf(cli, "Match filter requires an argument\r\n");
                return CLI_ERROR;
            }
            // Any prefix of "exclude", even "e", inverts: a lone "e" must
            // not leave a half-built filter behind.
            appendFilter(cli, matchFilter,
                         new MatchFilter{name[0] == 'e' ? 2 : 0, joinWords(words, first + 1, end)});
        } else if (name[0] == 'b') {
            bool between = strcmp(name, "between") == 0;
            if (!between && args < 1) {
                cli_printf(cli, "Begin filter requires an argument\r\n");
                return CLI_ERROR;
            }
            // "between a b c" starts at lines with "a" and ends at lines with "b c": the first
            // argument is a single word and the rest are joined. "begin a b" looks for "a b" as a
            // whole.
            if (between && args < 2) {
                cli_printf(cli, "Between filter requires 2 arguments\r\n");
                return CLI_ERROR;
            }
            if (between)
                appendFilter(cli, rangeFilter,
                             new RangeFilter{false, words[first + 1], true,
                                             joinWords(words, first + 2, end)});
            else
                appendFilter(cli, rangeFilter,
                             new RangeFilter{false, joinWords(words, first + 1, end), false, ""});
        } else {
            if (args != 0) {
                cli_printf(cli, "Count filter does not take arguments\r\n");
                return CLI_ERROR;
            }
            appendFilter(cli, countFilter, new CountFilter{0});
        }
    }
    *run = true;
    return CLI_OK;
}

// Matches words[start_word] against one level of the tree and recurses for the next. CLI_ERROR_ARG
// means the word matched nothing here, which lets the caller try another reading; other results
// are final and are passed up unchanged.
int findCommand(cli_def* cli, cli_command* commands, int num_words, char** words, int start_word,
                const std::vector<int>& pipes) {
    // Only words before the first pipe belong to the command. A line that starts with a pipe has
    // none and ends in CLI_ERROR.
    int c_words = pipes.empty() ? num_words : pipes[0];
    if (start_word >= c_words) return CLI_ERROR;
    const char* word = words[start_word];
    size_t wordLen = strlen(word);

    // Lists the commands that start with the text before the question mark: "h?" gives "help" and
    // "history", a lone "?" gives the whole level. If the parent can itself be run, it is listed
    // first.
    if (wordLen && word[wordLen - 1] == '?') {
        cli_command* parent = commands ? commands->parent : nullptr;
        if (parent && parent->callback)
            cli_error(cli, "%-20s %s", cli_command_name(cli, parent), parent->help.c_str());
        for (cli_command* c = commands; c; c = c->next) {
            if (strncasecmp(c->command.c_str(), word, wordLen - 1) == 0 &&
                (c->callback || c->children) && visible(cli, c))
                cli_error(cli, "  %-20s %s", c->command.c_str(), c->help.c_str());
        }
        return CLI_OK;
    }

    cli_command* taken = nullptr;
    cli_command* fallback = nullptr;
    for (cli_command* c = commands; c; c = c->next) {
        if (cli->client->privilege < c->privilege) continue;
        // Two tests are needed: this one demands enough characters to be unique, the next that
        // everything typed agrees with the name. "he" passes both for "help", "h" fails the first
        // and "helpx" the second.
        if (strncasecmp(c->command.c_str(), word, c->unique_len) != 0) continue;
        if (strncasecmp(c->command.c_str(), word, wordLen) != 0) continue;
        if (c->mode == MODE_ANY || c->mode == cli->client->mode) {
            taken = c;
            break;
        }
        // In a mode deeper than MODE_CONFIG, a configuration command is remembered but used only
        // if nothing fits the current mode.
        if (c->mode == MODE_CONFIG && cli->client->mode > MODE_CONFIG) fallback = c;
    }
    if (!taken) {
        if (fallback) {
            // Leaves the deeper mode before the command runs, and stays in MODE_CONFIG even if the
            // remaining words turn out to be wrong.
            cli_set_configmode(cli, MODE_CONFIG, nullptr);
            taken = fallback;
        } else {
            // Deeper levels stay silent because the caller may still accept the word, for example
            // as an argument.
            if (start_word == 0)
                cli_error(cli, "Invalid %s \"%s\"", commands && commands->parent ? "argument" : "command",
                          word);
            return CLI_ERROR_ARG;
        }
    }

    // If no child matches and this command has a callback, control falls through and the word
    // becomes an argument. Without a callback, the children are tried once more against the word
    // after it, so "dbg 5 level" can still reach a child "level" of "dbg".
    if (taken->children && start_word + 1 < c_words) {
        int rc = findCommand(cli, taken->children, num_words, words, start_word + 1, pipes);
        if (rc != CLI_ERROR_ARG) return rc;
        if (!taken->callback) {
            rc = findCommand(cli, taken->children, num_words, words, start_word + 2, pipes);
            if (rc != CLI_ERROR_ARG) return rc;
            cli_error(cli, "Invalid %s \"%s\"", taken->parent ? "argument" : "command", word);
            return CLI_ERROR_ARG;
        }
    } else if (!taken->callback) {
        // Reached when the words run out or there are no children to descend into; "configure"
        // alone ends here, since it needs "terminal".
        if (taken->children)
            cli_error(cli, "Incomplete command");
        else
            cli_error(cli, "No callback for \"%s\"", cli_command_name(cli, taken));
        return CLI_ERROR;
    }

    bool run = false;
    int rc = buildFilters(cli, num_words, words, pipes, &run);
    // The arguments start after the first word of the line, however deep the command lies. "dbg
    // level 3" calls "level" with "level" and "3" and a count of 2, so a nested callback has to
    // step over its own name.
    if (run) rc = taken->callback(cli, cli_command_name(cli, taken), words + 1, c_words - 1);
    // Must follow the callback: this is when "count" prints its total and when the chain is taken
    // off the shared definition, before another command can build its own.
    finishFilters(cli);
    return rc;
}

int intHelp(cli_def* cli, const char*, char**, int) {
    cli_error(cli, "\nCommands available:");
    showHelp(cli, cli->global->commands);
    return CLI_OK;
}

// CLI_QUIT travels through findCommand and cli_run_command unchanged and tells the caller to end
// the client.
int intLogout(cli_def* cli, const char*, char**, int) {
    cli_set_privilege(cli, PRIVILEGE_UNPRIVILEGED);
    cli_set_configmode(cli, MODE_EXEC, nullptr);
    return CLI_QUIT;
}

// Steps back one level per call: from a deeper mode to MODE_CONFIG, then to MODE_EXEC, and from
// there out of the session.
int intExit(cli_def* cli, const char* command, char** argv, int argc) {
    if (cli->client->mode > MODE_CONFIG)
        cli_set_configmode(cli, MODE_CONFIG, nullptr);
    else if (cli->client->mode == MODE_CONFIG)
        cli_set_configmode(cli, MODE_EXEC, nullptr);
    else
        return intLogout(cli, command, argv, argc);
    return CLI_OK;
}

int intHistory(cli_def* cli, const char*, char**, int) {
    cli_error(cli, "\nCommand history:");
    for (int i = 0; i < CLI_HISTORY_SIZE; ++i)
        if (!cli->client->history[i].empty()) cli_error(cli, "%3d. %s", i, cli->client->history[i].c_str());
    return CLI_OK;
}

int intConfigureTerminal(cli_def* cli, const char*, char**, int) {
    cli_set_configmode(cli, MODE_CONFIG, nullptr);
    return CLI_OK;
}

}  // namespace

// Works on a handle that has no client yet, because registering touches just the shared
// definition. If the allocation fails, cli->global keeps its earlier value.
int cli_global_init(cli_def* cli, void* context) {
    try {
        cli->global = new cli_global;
    } catch (const std::bad_alloc&) {
        return CLI_ERROR;
    }
    cli->global->user_context = context;
    cli_register_command(cli, nullptr, "help", intHelp, PRIVILEGE_UNPRIVILEGED, MODE_ANY,
                         "Show available commands");
    cli_register_command(cli, nullptr, "logout", intLogout, PRIVILEGE_UNPRIVILEGED, MODE_ANY,
                         "Disconnect");
    cli_register_command(cli, nullptr, "exit", intExit, PRIVILEGE_UNPRIVILEGED, MODE_ANY,
                         "Exit from current mode");
    cli_register_command(cli, nullptr, "history", intHistory, PRIVILEGE_UNPRIVILEGED, MODE_ANY,
                         "Show a list of previously run commands");
    // Has no callback, so it merely groups its children and cannot be run alone.
    cli_command* configure = cli_register_command(cli, nullptr, "configure", nullptr,
                                                  PRIVILEGE_UNPRIVILEGED, MODE_EXEC,
                                                  "Enter configuration mode");
    cli_register_command(cli, configure, "terminal", intConfigureTerminal, PRIVILEGE_UNPRIVILEGED,
                         MODE_EXEC, "Configure from the terminal");
    return CLI_OK;
}

// Handles joined through cli_client_copy hold the same pointer and must not use it after this.
// Clearing it here makes a second call on this handle harmless.
void cli_global_done(cli_def* cli) {
    if (!cli->global) return;
    freeCommands(cli->global->commands);
    delete cli->global;
    cli->global = nullptr;
}

// Appends at the end of the parent's children, or of the top level when parent is null; order
// matters, as findCommand takes the first match. The tree owns the result, and the pointer is good
// until that command is unregistered. Null is returned for a missing name or when memory runs out.
cli_command* cli_register_command(cli_def* cli, cli_command* parent, const char* command,
                                  cli_command_callback callback, int privilege, int mode,
                                  const char* help) {
    if (!command) return nullptr;
    cli_command* c;
    try {
        c = new cli_command;
        c->command = command;
        if (help) c->help = help;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    c->callback = callback;
    c->privilege = privilege;
    c->mode = mode;
    c->parent = parent;
    cli_command** tail = parent ? &parent->children : &cli->global->commands;
    while (*tail) tail = &(*tail)->next;
    *tail = c;
    // A newcomer can lengthen the prefix its siblings need: "help" alone accepts "h", but needs
    // "he" once "history" is added.
    buildShortest(cli->global->commands);
    return c;
}

// Looks at top-level commands alone and wants the exact name, not a prefix. CLI_OK is also the
// answer when nothing was found.
int cli_unregister_command(cli_def* cli, const char* command) {
    if (!command) return CLI_ERROR;
    for (cli_command** link = &cli->global->commands; *link; link = &(*link)->next) {
        if ((*link)->command == command) {
            cli_command* found = *link;
            *link = found->next;
            // Without this, freeCommands would go on to free the siblings that stay in the list.
            found->next = nullptr;
            freeCommands(found);
            buildShortest(cli->global->commands);
            break;
        }
    }
    return CLI_OK;
}

void cli_unregister_all(cli_def* cli, cli_command* command) {
    // Null and the head of the top-level list both stand for the whole tree; clearing the pointer
    // lets new commands be registered afterwards.
    if (!command || command == cli->global->commands) {
        freeCommands(cli->global->commands);
        cli->global->commands = nullptr;
        return;
    }
    freeCommands(command);
}

void cli_set_banner(cli_def* cli, const char* banner) {
    cli->global->banner = banner ? banner : "";
}

void cli_set_hostname(cli_def* cli, const char* hostname) {
    cli->global->hostname = hostname ? hostname : "";
}

// Like the setters around it, this changes the shared definition and so affects every client that
// uses it.
void cli_set_hostname_func(cli_def* cli, void (*func)(cli_def*)) { cli->global->hostname_func = func; }

void cli_set_auth_callback(cli_def* cli, int (*auth)(cli_def*, const char*, const char*, void*)) {
    cli->global->auth_callback = auth;
}

void cli_set_session_callback(cli_def* cli, void (*callback)(cli_def*)) {
    cli->global->session_callback = callback;
}

void cli_set_is_first_login_callback(cli_def* cli, int (*callback)(cli_def*)) {
    cli->global->is_first_login_callback = callback;
}

void cli_set_create_first_user_callback(cli_def* cli,
                                        int (*callback)(cli_def*, const char*, const char*)) {
    cli->global->create_first_user_callback = callback;
}

void cli_set_destroy_session_callback(cli_def* cli, void (*callback)(void*)) {
    cli->global->destroy_session_callback = callback;
}

void cli_set_enable_callback(cli_def* cli, int (*callback)(cli_def*, const char*)) {
    cli->global->enable_callback = callback;
}

// The callback replaces the default output of whole lines, those of cli_error included. Text sent
// with cli_printf or cli_puts bypasses it.
void cli_print_callback(cli_def* cli, void (*callback)(cli_def*, const char*)) {
    cli->global->print_callback = callback;
}

void cli_regular(cli_def* cli, int (*callback)(cli_def*)) { cli->global->regular_callback = callback; }

void cli_set_context(cli_def* cli, void* context) { cli->global->user_context = context; }

void cli_client_copy(cli_def* dst, const cli_def* src) { dst->global = src->global; }

void cli_set_promptchar(cli_def* cli, const char* promptchar) {
    cli->client->promptchar = promptchar ? promptchar : "";
}

// Also resets the prompt character, so a custom one has to be set after this call.
int cli_set_privilege(cli_def* cli, int privilege) {
    int old = cli->client->privilege;
    cli->client->privilege = privilege;
    cli_set_promptchar(cli, privilege == PRIVILEGE_PRIVILEGED ? "# " : "> ");
    return old;
}

std::string cli_set_modestring(cli_def* cli, const char* modestring) {
    std::string old = cli->client->modestring;
    cli->client->modestring = modestring ? modestring : "";
    return old;
}

int cli_set_configmode(cli_def* cli, int mode, const char* config_desc) {
    int old = cli->client->mode;
    cli->client->mode = mode;
    if (mode == MODE_EXEC) {
        cli->client->modestring.clear();
    } else if (config_desc && *config_desc) {
        // The text is cut at 63 characters, so a description of up to 54 characters keeps its
        // closing parenthesis.
        char text[64];
        snprintf(text, sizeof text, "(config-%s)", config_desc);
        cli->client->modestring = text;
    } else {
        cli->client->modestring = "(config)";
    }
    return old;
}

// Builds the name from the leaf up, putting each parent in front. The next call for the same
// client replaces the text, including the name a running callback was given, so a callback that
// prints help should copy its name first.
const char* cli_command_name(cli_def* cli, cli_command* command) {
    std::string name;
    for (cli_command* c = command; c; c = c->parent) name = c->command + " " + name;
    cli->client->commandname = name;
    return cli->client->commandname.c_str();
}

// Fills up to max_words entries in both arrays and ignores the rest of the line. For show log|inc
// "a b" it yields five words, the last being "a b". A quoted "|" is plain text, an empty pair of
// quotes gives an empty word, and an unclosed quote runs to the end of the line.
int cli_parse_line(const char* line, std::string* words, bool* pipes, int max_words) {
    int n = 0;
    const char* p = line;
    while (*p && n < max_words) {
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        // Callers pass an uninitialised array, so each used entry has to be set.
        pipes[n] = false;
        if (*p == '|') {
            words[n] = "|";
            pipes[n++] = true;
            ++p;
        } else if (*p == '"' || *p == '\'') {
            char quote = *p++;
            const char* start = p;
            while (*p && *p != quote) ++p;
            words[n++].assign(start, p);
            if (*p) ++p;
        } else {
            const char* start = p;
            while (*p && !isspace(static_cast<unsigned char>(*p)) && *p != '|') ++p;
            words[n++].assign(start, p);
        }
    }
    return n;
}

int cli_run_command(cli_def* cli, const char* command) {
    std::vector<std::string> words(CLI_MAX_WORDS);
    bool pipes[CLI_MAX_WORDS];
    int n = cli_parse_line(command, words.data(), pipes, CLI_MAX_WORDS);
    if (n == 0) return CLI_OK;
    // The extra entry leaves a null after the last word. The pointers lead into words, so a
    // callback must copy any argument it wants to keep.
    std::vector<char*> argv(n + 1, nullptr);
    std::vector<int> pipePositions;
    for (int i = 0; i < n; ++i) {
        argv[i] = &words[i][0];
        if (pipes[i]) pipePositions.push_back(i);
    }
    int rc = findCommand(cli, cli->global->commands, n, argv.data(), 0, pipePositions);
    if (rc == CLI_QUIT) return CLI_QUIT;
    // Errors are folded into CLI_OK, so the caller cannot tell a failed command from a successful
    // one.
    return rc == 1 ? 1 : CLI_OK;
}

void cli_print(cli_def* cli, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint(cli, true, false, format, ap);
    va_end(ap);
}

// Skips the filters, so messages and help appear even when the command's output is being counted
// or matched.
void cli_error(cli_def* cli, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint(cli, false, false, format, ap);
    va_end(ap);
}

void cli_bufprint(cli_def* cli, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint(cli, true, true, format, ap);
    va_end(ap);
}

// Unlike cli_bufprint this skips the filters; the caller still has to end ap.
void cli_vabufprint(cli_def* cli, const char* format, va_list ap) { vprint(cli, false, true, format, ap); }

// Goes straight to cli_puts, without filters, print callback or added line ending. emitLine
// depends on that, since going back through vprint would loop.
int cli_printf(cli_def* cli, const char* format, ...) {
    char buffer[CLI_PRINTF_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    if (n < 0) return n;
    // vsnprintf reports the length the full text would have had, so the count is limited to the
    // 1023 characters the array can hold.
    return cli_puts(cli, buffer, std::min(n, CLI_PRINTF_SIZE - 1));
}

// Uses the first output the client has: stream, then descriptor, then capture text. With none of
// them the text is dropped and the result is 0.
int cli_puts(cli_def* cli, const char* text, int length) {
    cli_client* c = cli->client;
    if (!c || !text) return 0;
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    if (c->client) {
        for (size_t done = 0; done < n;) {
            size_t piece = std::min<size_t>(512, n - done);
            if (fwrite(text + done, 1, piece, c->client) != piece) return CLI_ERROR;
            done += piece;
        }
        if (fflush(c->client) != 0) return CLI_ERROR;
        return static_cast<int>(n);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise SIGPIPE
    // would by default end the process.
    if (c->sockfd != 0) return static_cast<int>(send(c->sockfd, text, n, MSG_NOSIGNAL));
    if (c->capturing) {
        // With 8190 characters held, a text of 5 adds 2 and returns 2. Once full, further text is
        // dropped until cli_clearOutBuf makes room.
        size_t take = std::min(n, CLI_CAPTURE_SIZE - c->capture.size());
        c->capture.append(text, take);
        return static_cast<int>(take);
    }
    return 0;
}

void cli_clearOutBuf(cli_def* cli) {
    if (cli->client) cli->client->capture.clear();
}

// With neither a password nor a callback configured, the privilege is granted at once. Otherwise
// just the session state changes here, and the privilege stays as it was.
int cli_int_enable(cli_def* cli, const char*, char**, int) {
    if (cli->client->privilege == PRIVILEGE_PRIVILEGED) return CLI_OK;
    if (cli->global->enable_password.empty() && !cli->global->enable_callback) {
        cli_set_privilege(cli, PRIVILEGE_PRIVILEGED);
        cli_set_configmode(cli, MODE_EXEC, nullptr);
    } else {
        cli->client->state = STATE_ENABLE_PASSWORD;
    }
    return CLI_OK;
}

int cli_int_disable(cli_def* cli, const char*, char**, int) {
    cli_set_privilege(cli, PRIVILEGE_UNPRIVILEGED);
    cli_set_configmode(cli, MODE_EXEC, nullptr);
    return CLI_OK;
}

cli_def* cli_init() {
    cli_def* cli = new (std::nothrow) cli_def;
    if (!cli) return nullptr;
    // The client is set up only if the definition succeeded. cli_global_done accepts a handle
    // whose definition is still null, so one cleanup path serves both failures.
    if (cli_global_init(cli, nullptr) != CLI_OK || cli_client_init(cli, 0, nullptr, nullptr, false) != CLI_OK) {
        cli_global_done(cli);
        delete cli;
        return nullptr;
    }
    return cli;
}

int cli_done(cli_def* cli) {
    if (!cli) return CLI_OK;
    // The client goes first, while the shared definition still exists.
    cli_client_done(cli);
    cli_global_done(cli);
    delete cli;
    return CLI_OK;
}
