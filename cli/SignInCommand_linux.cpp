/*
 * Reads a password key by key through ncurses on the terminal, or as a line of standard input when
 * there is no terminal or no screen can be set up on it.
 */
#include "cli/SignInCommand.h"

#include <curses.h>
#include <cstdio>
#include <iostream>
#include <unistd.h>

std::string SignInCommand::getpass(const char* prompt, bool showStars) {
    std::string typed;
    // ncurses needs a terminal; piped input is read as a line.
    FILE* tty = isatty(STDIN_FILENO) ? fopen("/dev/tty", "r+") : nullptr;
    SCREEN* screen = tty ? newterm(nullptr, tty, tty) : nullptr;
    if (screen == nullptr) {
        if (tty) fclose(tty);
        fputs(prompt, stderr);
        std::getline(std::cin, typed);
        endPipedPrompt();
        return typed;
    }
    set_term(screen);
    cbreak();
    noecho();
    printw("%s", prompt);
    for (;;) {
        const int key = wgetch(stdscr);
        // A read error ends the input like Enter (10 or 13) does, or the loop would spin on it.
        if (key == ERR || key == 10 || key == 13) break;
        if (key == 8 || key == 127) {
            if (!typed.empty()) {
                typed.pop_back();
                if (showStars) printw("\b \b");
            }
        } else if (key != 27) {
            typed.push_back(static_cast<char>(key));
            if (showStars) printw("*");
        }
    }
    // The screen is ended before it is freed, and the terminal stream it uses is closed last.
    printw("\n");
    echo();
    endwin();
    delscreen(screen);
    fclose(tty);
    return typed;
}
