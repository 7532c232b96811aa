// Feeds arbitrary bytes as what an identified file-manager client sends:
// over a loopback connection to the tray's server, through the line framing
// and the JSON dispatch to the real context menu ("getContextMenuList",
// "contextMenuAction", whatever shape their values have, each menu then
// built from the agent's parameters) and to handlers that read the other
// messages as the real ones do. A numbered marker line behind each input
// shows when the server has read all of it.
#include "UNIX_GUI/shellExt/MessageHandler.h"
#include "UNIX_GUI/shellExt/MessageManager.h"
#include "UNIX_GUI/shellExt/NativityController.h"
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenu.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWidget>

#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

class RecordingHandler : public MessageHandler {
public:
    explicit RecordingHandler(MessageManager* manager) : MessageHandler(manager) {
        for (const char* command : {"getFileIconId", "startObservingFolder", "marker"})
            manager->registerHandler(command, this);
    }
    bool handleMessage(QVariantMap message) override {
        const QVariant value = message.value("value");
        if (message.value("command").toString() == "marker") lastMarker = value.toLongLong();
        handled += value.toString().size() + value.toList().size() + value.toMap().value("files").toList().size();
        return true;
    }
    qint64 lastMarker = -1;
    qint64 handled = 0;
};

struct Setting {
    Setting() {
        setenv("HOME", home.path().toLocal8Bit().constData(), 1);
        nativity = std::make_unique<NativityController>();
        manager = std::make_unique<MessageManager>(nativity.get());
        handler = std::make_unique<RecordingHandler>(manager.get());
        menu = std::make_unique<ContextMenu>(manager.get(), &cache, &controller, nullptr, &window);
        nativity->start();
        client.connectToHost(QHostAddress::LocalHost, nativity->getServer()->serverPort());
        if (!client.waitForConnected(10000)) std::abort();
        client.write(nativity->getServer()->getUuid().toUtf8() + "\n");
        client.flush();
    }
    QTemporaryDir home;
    // No agent answers: the menu's parameters come from the target.
    serviceControler controller{false, true};
    FileStatusContainer cache{&controller};
    QWidget window;
    const DataSet params = DataSet::fromXML(
        "<obj><att id=\"allow\"><val>true</val></att><att id=\"showShellExt\"><val>true</val></att>"
        "<att id=\"managePersonalFoldersAllowed\"><val>TRUE</val></att></obj>");
    std::unique_ptr<NativityController> nativity;
    std::unique_ptr<MessageManager> manager;
    std::unique_ptr<RecordingHandler> handler;
    std::unique_ptr<ContextMenu> menu;
    QTcpSocket client;
    qint64 marker = 0;
};

void startApplication() {
    static int argc = 1;
    static char name[] = "shellext_fuzz";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The offscreen platform never frees the screens it makes.
    __lsan::ScopedDisabler platformAllocations;
    static QApplication app(argc, argv);
}

Setting& setting() {
    static const bool started = (startApplication(), true);
    (void)started;
    static Setting instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setting& s = setting();
    const qint64 marker = ++s.marker;
    s.client.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    s.client.write("\n{\"command\":\"marker\",\"value\":" + QByteArray::number(marker) + "}\n");
    while (s.handler->lastMarker != marker) {
        if (s.client.state() != QAbstractSocket::ConnectedState) std::abort();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The menu for whatever the input selected, as the agent's answer makes it.
    s.menu->getBackupServerParamsResponse(s.params);
    // Drop whatever the tray sent back.
    s.client.readAll();
    return 0;
}
