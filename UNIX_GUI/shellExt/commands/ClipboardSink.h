#pragma once
// Hands a text to the desktop's clipboard so that it outlives this
// process: the application clipboard, and the text (no line end) on the
// standard input of the platform's clipboard keeper, which keeps serving
// it. Without a keeper only the application clipboard has it, logged.
// GUI thread.
#include <QString>

class ClipboardSink {
public:
    static void copy(const QString& text);
};
