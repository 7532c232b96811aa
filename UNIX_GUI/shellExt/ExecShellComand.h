#pragma once
// Starts copies of this program in shell-command mode ("SHELLEXTCMD",
// the command number, its arguments), one at a time: a new start ends the
// running child first. customActionsAfterEndSignal fires once per child,
// when it ended, was stopped or was replaced. The child's output and exit
// code are not looked at. GUI thread.
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class ExecShellComand : public QObject {
    Q_OBJECT
public:
    ExecShellComand();
    ~ExecShellComand() override;

    void executeShellCommand(int command, QStringList arguments);
    void closeProcessShellComand();
    // Asks the running child, when it runs this command with these
    // arguments, to bring its window to the front (the line "raise" on its
    // standard input); false when no such child runs.
    bool raiseChild(int command, const QStringList& arguments);

    // The program started; this program's own file unless set (tests start
    // the built program, not themselves).
    void setProgram(QString program) { m_program = std::move(program); }
    // The running child, or null.
    const QProcess* child() const { return m_process.get(); }

signals:
    void customActionsAfterEndSignal();

public slots:
    void onFinishedProcess(int exitCode, QProcess::ExitStatus exitStatus);

private:
    void endChild();

    QString m_program;
    std::unique_ptr<QProcess> m_process;
    QStringList m_childArguments;
};
