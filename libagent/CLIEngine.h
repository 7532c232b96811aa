#pragma once
// The command-line engine: a tree of commands shared by every client
// (cli_global), one record per party talking to it (cli_client), and the
// handle that pairs the two (cli_def) and that every function and command
// callback takes. Commands are matched by unique prefix, run with their
// "|" output filters, and print through cli_print/cli_error into the
// client's stream, descriptor or capture buffer.
//
// Threads: no locks. All clients of one definition are driven by one
// thread at a time (the agent's main loop). Texts handed in are copied;
// texts handed out stay owned by the engine.
#include <cstdarg>
#include <cstdio>
#include <string>

struct cli_def;
struct cli_global;
struct cli_client;

typedef int (*cli_command_callback)(cli_def* cli, const char* command, char** argv, int argc);

enum {
    CLI_OK = 0,
    CLI_ERROR = -1,
    CLI_QUIT = -2,
    CLI_ERROR_ARG = -3,
};

enum {
    PRIVILEGE_UNPRIVILEGED = 0,
    PRIVILEGE_PRIVILEGED = 15,
};

enum {
    MODE_ANY = -1,
    MODE_EXEC = 0,
    MODE_CONFIG = 1,
};

// Session states of a client.
enum {
    STATE_LOGIN = 0,
    STATE_PASSWORD = 1,
    STATE_NORMAL = 2,
    STATE_ENABLE_PASSWORD = 3,
    STATE_ENABLE = 4,
    STATE_FIRST_USER = 5,
    STATE_FIRST_PASSWORD = 6,
};

// Line states of a client.
enum {
    LINE_NEW = 0,
    LINE_READING = 1,
    LINE_COMPLETE = 2,
    LINE_LOST = 3,
};

constexpr int CLI_MAX_WORDS = 127;
constexpr int CLI_HISTORY_SIZE = 256;
constexpr int CLI_LINE_SIZE = 4096;      // holds at most 4095 characters
constexpr int CLI_CAPTURE_SIZE = 8192;   // characters kept by a capturing client
constexpr int CLI_PRINTF_SIZE = 1024;

struct cli_command {
    std::string command;
    cli_command_callback callback = nullptr;
    unsigned unique_len = 1;
    std::string help;
    int privilege = PRIVILEGE_UNPRIVILEGED;
    int mode = MODE_EXEC;
    cli_command* next = nullptr;
    cli_command* children = nullptr;
    cli_command* parent = nullptr;
};

typedef int (*cli_filter_func)(cli_def* cli, const char* line, void* data);

struct cli_filter {
    cli_filter_func filter;
    void* data;
    cli_filter* next;
};

struct cli_global {
    void* reserved = nullptr;
    cli_command* commands = nullptr;
    void (*session_callback)(cli_def*) = nullptr;
    void (*destroy_session_callback)(void* context) = nullptr;
    int (*auth_callback)(cli_def*, const char* user, const char* password, void* reserved) = nullptr;
    int (*is_first_login_callback)(cli_def*) = nullptr;
    int (*create_first_user_callback)(cli_def*, const char* user, const char* password) = nullptr;
    int (*regular_callback)(cli_def*) = nullptr;
    int (*enable_callback)(cli_def*, const char* password) = nullptr;
    void (*hostname_func)(cli_def*) = nullptr;
    std::string banner;
    std::string enable_password;
    std::string hostname;
    cli_filter* filters = nullptr;
    void (*print_callback)(cli_def*, const char* line) = nullptr;
    void* user_context = nullptr;
};

struct cli_client {
    std::string history[CLI_HISTORY_SIZE];  // empty: unused slot
    int in_history = 0;
    bool showprompt = false;
    std::string promptchar;
    std::string modestring;
    int privilege = PRIVILEGE_UNPRIVILEGED;
    int mode = MODE_EXEC;
    int state = STATE_NORMAL;
    int line_state = LINE_NEW;
    FILE* client = nullptr;
    int sockfd = 0;  // 0: none
    bool capturing = false;
    std::string capture;
    std::string commandname;
    std::string buffer;  // text kept by a buffered print
    void* context = nullptr;
    char cmd[CLI_LINE_SIZE] = {};
    bool pending_help = false;
    int pending_len = 0;
    int telnet_state = 0;
    int esc_state = 0;
    int cursor = 0;
    int len = 0;
    int lastchar = 0;
    std::string username;
    std::string client_ip;
    // Set by a front end to vet each complete line before the engine takes
    // it (as a login name, password or command); false ends the client as
    // "quit" does, and the line is not taken.
    bool (*line_guard)(cli_def* cli, const std::string& line) = nullptr;
};

struct cli_def {
    cli_global* global = nullptr;
    cli_client* client = nullptr;
};

// Shared definition.
int cli_global_init(cli_def* cli, void* context);
void cli_global_done(cli_def* cli);
cli_command* cli_register_command(cli_def* cli, cli_command* parent, const char* command,
                                  cli_command_callback callback, int privilege, int mode,
                                  const char* help);
int cli_unregister_command(cli_def* cli, const char* command);
void cli_unregister_all(cli_def* cli, cli_command* command);
void cli_set_banner(cli_def* cli, const char* banner);
void cli_set_hostname(cli_def* cli, const char* hostname);
void cli_set_hostname_func(cli_def* cli, void (*func)(cli_def*));
void cli_set_auth_callback(cli_def* cli,
                           int (*auth)(cli_def*, const char*, const char*, void*));
void cli_set_session_callback(cli_def* cli, void (*callback)(cli_def*));
void cli_set_is_first_login_callback(cli_def* cli, int (*callback)(cli_def*));
void cli_set_create_first_user_callback(cli_def* cli,
                                        int (*callback)(cli_def*, const char*, const char*));
void cli_set_destroy_session_callback(cli_def* cli, void (*callback)(void*));
void cli_set_enable_callback(cli_def* cli, int (*callback)(cli_def*, const char*));
void cli_print_callback(cli_def* cli, void (*callback)(cli_def*, const char*));
void cli_regular(cli_def* cli, int (*callback)(cli_def*));
void cli_set_context(cli_def* cli, void* context);
// Makes dst share src's definition; dst's client is left alone.
void cli_client_copy(cli_def* dst, const cli_def* src);

// Client prompt parts; the last three answer the previous value.
void cli_set_promptchar(cli_def* cli, const char* promptchar);
int cli_set_privilege(cli_def* cli, int privilege);
std::string cli_set_modestring(cli_def* cli, const char* modestring);
int cli_set_configmode(cli_def* cli, int mode, const char* config_desc);

// "dbg level " for the child "level" of "dbg"; owned by the client.
const char* cli_command_name(cli_def* cli, cli_command* command);
// 0, CLI_QUIT when a command asked to end the client, or 1.
int cli_run_command(cli_def* cli, const char* command);

// Output.
void cli_print(cli_def* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
void cli_error(cli_def* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
void cli_bufprint(cli_def* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
void cli_vabufprint(cli_def* cli, const char* format, va_list ap);
int cli_printf(cli_def* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
// length < 0: up to the terminating zero.
int cli_puts(cli_def* cli, const char* text, int length);
void cli_clearOutBuf(cli_def* cli);

// The commands kept for front ends that want an enable password; the agent
// does not register them.
int cli_int_enable(cli_def* cli, const char* command, char** argv, int argc);
int cli_int_disable(cli_def* cli, const char* command, char** argv, int argc);

// A handle with a new definition and a client on no descriptor; cli_done
// frees both.
cli_def* cli_init();
int cli_done(cli_def* cli);

// Clients (the line editor and session states).
int cli_client_init(cli_def* cli, int sockfd, FILE* stream, void* context, bool capture);
void cli_client_done(cli_def* cli);
void cli_prepare(cli_def* cli);
int cli_handle_event(cli_def* cli, unsigned char c, void* reserved);
void cli_set_client_ip(cli_def* cli, const char* ip);
void cli_reprompt(cli_def* cli);
void cli_closesocket(cli_def* cli);
// Runs the lines of a file with the given privilege and mode, restoring
// both afterwards.
int cli_file(cli_def* cli, FILE* stream, int privilege, int mode);

// Shared by the engine and the line editor.
int cli_parse_line(const char* line, std::string* words, bool* pipes, int max_words);
void cli_add_history(cli_def* cli, const char* line);
