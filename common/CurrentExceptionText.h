#pragma once
// The text a thread's last-resort handler logs for what escaped it: the
// exception's what(), or "of unknown type" for what is no std::exception,
// so that one `catch (...)` serves where a ladder of handlers did. Call it
// inside a catch block only.
#include <string>

std::string currentExceptionText();
