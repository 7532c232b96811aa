/*
 * Switches the terminal to single-character input for one read, then puts the saved settings back.
 */
#include "libagent/ConsoleTerminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

int consoleReadChar(int fd) {
    termios saved{};
    bool terminal = tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // The read returns as soon as one byte is there, with no time limit.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(fd, TCSANOW, &raw) != 0) terminal = false;
    }
    unsigned char ch = 0;
    ssize_t n;
    do {
        n = read(fd, &ch, 1);
    } while (n < 0 && errno == EINTR);
    if (terminal) tcsetattr(fd, TCSANOW, &saved);
    // Being unsigned, byte 0xFF gives 255, distinct from -1.
    return n == 1 ? ch : -1;
}
