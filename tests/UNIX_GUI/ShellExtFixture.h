#pragma once
// The tray's file-manager side as the GUI controller builds it (cache,
// controller, dispatcher, overlay settings and handler) on a state model fed
// by hand, with an "echo" handler beside the overlay one, and FX as the
// extension. The model holds a session, so the cache is ready, unless a test
// clears it before start().
#include "UNIX_GUI/shellExt/IconOverlay.h"
#include "UNIX_GUI/shellExt/IconOverlaySettings.h"
#include "UNIX_GUI/shellExt/MessageHandler.h"
#include "UNIX_GUI/shellExt/MessageManager.h"
#include "UNIX_GUI/shellExt/NativityController.h"
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/support/ShellExtFx.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <memory>

// Answers "echo" with {"command": "echoed", "value": the value}.
class EchoHandler : public MessageHandler {
public:
    explicit EchoHandler(MessageManager* manager) : MessageHandler(manager), m_manager(manager) {
        manager->registerHandler("echo", this);
    }
    bool handleMessage(QVariantMap message) override {
        QVariantMap answer{{"command", "echoed"}, {"value", message.value("value")}};
        m_manager->sendCallbackResponse(answer);
        return true;
    }

private:
    MessageManager* m_manager;
};

class ShellExtFixture : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityTrace;
        GuiLogger::GetInstance().setWriteToFile();
        // The model's own session requests lead nowhere and clear its
        // session when they fail; the test's session stands.
        QObject::connect(model.get(), &serviceControler::getSessionResponseSignal, [this](bool ok) {
            if (!ok) model->guiSession = session;
        });
        model->guiSession = session;
        // Status answers reach the model's signal only after the start-up information.
        model->startupInfoReceived = true;
    }
    void TearDown() override {
        GuiLogger::GetInstance().closeLogFile();
        GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityError;
        TrayModelFixture::TearDown();
    }

    // The messages on a connection once there are at least n (or it closed).
    std::vector<ShellExtFx::Message> waitMessages(const std::string& name, size_t n) {
        ShellExtFx::Inbox box;
        waitUntil([&] {
            box = fx.inbox(name);
            return box.messages.size() >= n || box.closed;
        });
        return box.messages;
    }
    // Runs the loop until the connection is closed; its inbox then.
    ShellExtFx::Inbox waitClosed(const std::string& name) {
        ShellExtFx::Inbox box;
        waitUntil([&] {
            box = fx.inbox(name);
            return box.closed;
        }, 60000);
        return box;
    }
    // Lets the loop run until the other connection has seen n more
    // messages, so that anything sent to both has arrived.
    void settleWith(const std::string& name, size_t n) { waitMessages(name, n); }
    void identify(const std::string& name, size_t setUpMessages = 6) {
        fx.connect(name);
        fx.identify(name, ShellExtFx::Identification::Right);
        ASSERT_GE(waitMessages(name, setUpMessages).size(), setUpMessages);
    }
    QString logText() const {
        QFile file(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    static QStringList rootEntries() {
        QStringList paths;
        for (const QFileInfo& entry : QDir("/").entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot))
            paths << entry.filePath();
        return paths;
    }

    QString session = "session-1";
    FileStatusContainer fileStatus{model.get()};
    NativityController nativity;
    MessageManager manager{&nativity};
    IconOverlaySettings settings{model.get()};
    IconOverlay overlay{&manager, &fileStatus, &settings};
    EchoHandler echo{&manager};
    ShellExtFx fx{folders.home()};
};
