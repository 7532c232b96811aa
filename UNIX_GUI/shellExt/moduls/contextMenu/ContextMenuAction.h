#pragma once
// One entry of the file manager's context menu: whether it is shown and
// enabled for a path's status record and the agent's backup-server
// parameters, and what it does when picked. Emits
// actionExecutionFinishedSignal when its work changed what the overlays
// show. GUI thread; the controller is borrowed.
#include "UNIX_GUI/shellExt/data/FileStatus.h"
#include "db/DataSet.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <utility>

class serviceControler;

class ContextMenuAction : public QObject {
    Q_OBJECT
public:
    explicit ContextMenuAction(serviceControler* controller) : controller(controller) {}

    virtual void execute(FileStatus* status, DataSet params) = 0;
    virtual bool isShown(FileStatus* status, DataSet params) = 0;
    virtual bool isEnabled(FileStatus* status, DataSet params) = 0;
    virtual void retranslate() = 0;

    const QString& getTitle() const { return title; }
    const QString& getHelpText() const { return helpText; }

signals:
    void actionExecutionFinishedSignal();

protected:
    bool backupAvailable() const;
    bool syncAvailable() const;
    static bool isSyncedState(const QString& status);
    // A boolean parameter ("true"/"false" in any case); missing or
    // unreadable counts as false.
    static bool flag(const DataSet& params, const char* key);
    // A text parameter; empty when missing.
    static QString text(const DataSet& params, const char* key);
    // The lists of a backup selection request for one path, in the agent's
    // form: (files, folders), by what the path is now.
    static std::pair<QStringList, QStringList> selectionLists(const QString& path);
    // For an answer to a request of this action's own (pending > 0, taken
    // down by one): an "ErrorReport" shows its message under the title.
    static void reportFailure(const DataSet& res, const QString& title, int& pending);

    serviceControler* controller;
    QString title;
    QString helpText;
};
