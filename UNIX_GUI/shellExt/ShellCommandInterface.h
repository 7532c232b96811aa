#pragma once
// What a file-manager action running in the tray process offers its
// ShellCommandHelper: make the request once the GUI session is there, and
// finish the job. Plain interface; GUI thread.
#include <QString>

class ShellCommandInterface {
public:
    virtual ~ShellCommandInterface() = default;

    virtual void makeRequest() = 0;
    // The job ended with CloseReasonOk; text is the close text.
    virtual void doAfterCommandFinshedOk(QString text) = 0;
    // The job ended, whatever the reason; always called last.
    virtual void commandFinshed() = 0;
};
