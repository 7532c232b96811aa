#pragma once
// Reads one character from a terminal without line buffering or echo,
// restoring the terminal's settings afterwards. A descriptor that is not a
// terminal is read as it is. Answers the character, or -1 at end of input
// or on a read error.
int consoleReadChar(int fd);
