/*
 * Plays the agent's side of the context menu by hand: SetUp cuts three of the model's request
 * signals from their receivers, then records or counts what they send. Answers go back in through
 * cache(), answer(), giveSession() and the queued parameter reply. What the extension is sent is
 * read from its inbox by menuFor() and next(), which move the caller's seen index past the message
 * they return. The menu holds pointers into the base fixture, so TearDown undoes SetUp in reverse
 * order.
 */
#pragma once
// The context menu as the GUI controller builds it, on the file-manager
// fixture: FX is the extension, the state model reports a connected portal
// with backup and sync available, and the test answers every request the
// menu and its actions send (server parameters, cache questions, session,
// cloud sync pages) through the model's and cache's own slots.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenu.h"
#include "UNIX_GUI/windows/NotificationManager.h"
#include "tests/UNIX_GUI/RecordingOsNotifications.h"
#include "tests/UNIX_GUI/ShellExtFixture.h"
#include "cli/FormatXml.h"

#include <QDir>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

// A data set object of text members.
inline DataSet objectOf(const std::vector<std::pair<const char*, const char*>>& members, const char* cls = "obj") {
    // Ids and values are pasted in as they stand, so they must already be valid XML text. An empty
    // list gives an object with a class and no members.
    std::string xml = std::string("<obj class=\"") + cls + "\">";
    for (const auto& m : members) xml += std::string("<att id=\"") + m.first + "\"><val>" + m.second + "</val></att>";
    return DataSet::fromXML(xml + "</obj>");
}

class ContextMenuFixture : public ShellExtFixture {
protected:
    void SetUp() override {
        ShellExtFixture::SetUp();
        // A null receiver drops every connection of the signal, so this has to come before the
        // recorder is connected or it would drop that too.
        QObject::disconnect(model.get(), &serviceControler::dataRequestSignal, nullptr, nullptr);
        QObject::connect(model.get(), &serviceControler::dataRequestSignal,
                         [this](RequestContainer request) { sent.push_back(request); });
        QObject::disconnect(model.get(), &serviceControler::getBackupServerParamsRequestSignal, nullptr, nullptr);
        QObject::connect(model.get(), &serviceControler::getBackupServerParamsRequestSignal, [this] {
            ++paramsAsked;
            // Queued, so the reply runs after the asking code has returned to the event loop. It
            // reads params only then, so a test changes the answer by assigning params before it
            // asks. With autoParams false the question is counted and left open.
            if (autoParams) QMetaObject::invokeMethod(model.get(), [this] { model->getBackupServerParamsResponse(params); },
                                                      Qt::QueuedConnection);
        });
        QObject::disconnect(model.get(), &serviceControler::getTokenReqestSignal, nullptr, nullptr);
        QObject::connect(model.get(), &serviceControler::getTokenReqestSignal, [this] { ++sessionsAsked; });
        poll(kReport);
        notifications = std::make_unique<NotificationManager>(model.get(), nullptr);
        notifier = seam.last();
        menu = std::make_unique<ContextMenu>(&manager, &fileStatus, model.get(), notifications.get(), &window);
        // Creating Sync/Docs also creates Sync, which a.txt needs before it can be opened for
        // writing.
        QDir().mkpath(folder());
        QFile file(this->file());
        file.open(QIODevice::WriteOnly);
    }
    void TearDown() override {
        // The menu was given raw pointers to the notifications and to the base fixture's model, so
        // it goes first and the base last.
        menu.reset();
        notifications.reset();
        ShellExtFixture::TearDown();
    }

    QString folder() const { return QString::fromStdString(folders.home()) + "/Sync/Docs"; }
    QString file() const { return QString::fromStdString(folders.home()) + "/Sync/a.txt"; }

    // A fresh record of a cloud-sync answer for the path.
    void cache(const QString& path, std::vector<std::pair<const char*, const char*>> members) {
        // The path travels only in the request, since the answer holds just the members. isDir()
        // looks at the disk, which is why SetUp makes a real folder and a real file.
        RequestContainer request(RequestContainer::AapiConnection, RequestContainer::PostOperation,
                                 "/config/cloudsync", FormatXml::formatGetFileSynced(path, QFileInfo(path).isDir()),
                                 &fileStatus, "getFileSyncedResponse");
        ResponseContainer response;
        response.m_data = objectOf(members);
        fileStatus.getFileSyncedResponse(response, request);
    }
    // Requests sent to a receiver's slot, oldest first.
    std::vector<RequestContainer> sentTo(const char* slot) const {
        std::vector<RequestContainer> found;
        for (const RequestContainer& request : sent)
            if (request.m_callbackName == slot) found.push_back(request);
        return found;
    }
    static void answer(const RequestContainer& request, const DataSet& data) {
        ResponseContainer response;
        response.m_data = data;
        // The slot is found by the name stored in the request, and the request itself goes back
        // with the data. The result is not checked, so a name that matches no slot shows only as a
        // Qt warning.
        QMetaObject::invokeMethod(request.m_receiver.data(), request.m_callbackName.toUtf8().constData(),
                                  Q_ARG(ResponseContainer, response), Q_ARG(RequestContainer, request));
    }
    void giveSession() { model->genSessionResponse(true, session); }

    // The next message of the command FX got after the first seen ones
    // (overlay answers come in between); null when none comes.
    JsonValue next(const std::string& command, size_t& seen) {
        std::vector<ShellExtFx::Message> messages;
        auto find = [&] {
            for (size_t i = seen; i < messages.size(); ++i)
                if (messages[i].json.isObject() && messages[i].json.get("command", "") == command) return i;
            return messages.size();
        };
        waitUntil([&] {
            messages = fx.inbox("a").messages;
            return find() < messages.size();
        });
        const size_t at = find();
        if (at == messages.size()) return JsonValue();
        // Messages passed over are not looked at again: with seen at 7 and the match at index 9,
        // the next search starts at 10. On a timeout seen stays as it was.
        seen = at + 1;
        return messages[at].json;
    }
    size_t count(const std::string& command) {
        size_t n = 0;
        // Counts over the whole inbox, whatever next() has already passed.
        for (const auto& message : fx.inbox("a").messages)
            if (message.json.isObject() && message.json.get("command", "") == command) ++n;
        return n;
    }
    // Asks for the menu of the paths and returns the "menuItems" FX got.
    JsonValue menuFor(const std::string& value, size_t& seen) {
        fx.send("a", {R"({"command":"getContextMenuList","value":)" + value + "}\n"});
        return next("menuItems", seen);
    }
    static QStringList titles(const JsonValue& menu) {
        QStringList list;
        for (const JsonValue& entry : menu["value"].asArray()) list << QString::fromStdString(entry["title"].asString());
        return list;
    }

    const ReportValues kReport = withValues(kConnectedPortalReport, {{"CloudBackupService", "OK"},
                                                                     {"serverReady", "true"},
                                                                     {"SupportFileVersionHistory", "true"},
                                                                     {"serverName", "portal.test"}});
    DataSet params = objectOf({{"allow", "true"},
                               {"managePersonalFoldersAllowed", "true"},
                               {"invitationPublicLinkAllowed", "true"},
                               {"showShellExt", "true"}},
                              "BackupServerParams");
    bool autoParams = true;
    int paramsAsked = 0;
    int sessionsAsked = 0;
    std::vector<RequestContainer> sent;
    NotifierSeam seam;
    RecordingOsNotifications* notifier = nullptr;
    std::unique_ptr<NotificationManager> notifications;
    // Declared before menu, which was given its address, so it is destroyed after it.
    QWidget window;
    std::unique_ptr<ContextMenu> menu;
};
