// The in-process command helper: one job from the session answer to its
// close, as its owner sees it.
#include "UNIX_GUI/shellExt/ShellCommandHelper.h"
#include "UNIX_GUI/shellExt/ShellCommandInterface.h"
#include "UNIX_GUI/shellExt/commands/WYXCmdDialog.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/support/ModalDriver.h"

#include <QMessageBox>

namespace {

// Notes the helper's callbacks as text in the order they arrive, so one list comparison checks
// order, count and arguments together. The path is read from the helper at the time of the call,
// so helper must be set before a session answer can lead to makeRequest.
class RecordingOwner : public ShellCommandInterface {
public:
    void makeRequest() override { calls << "makeRequest " + helper->getPath(); }
    void doAfterCommandFinshedOk(QString text) override { calls << "ok " + text; }
    void commandFinshed() override { calls << "finished"; }

    // Not owned, and set after construction, because the helper itself needs its owner first.
    ShellCommandHelper* helper = nullptr;
    QStringList calls;
};

class ShellCommandHelperTest : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        // Drops every receiver of the signal, so a session request is merely counted and the test
        // decides through answerSession() when and how it is answered.
        QObject::disconnect(model.get(), &serviceControler::getTokenReqestSignal, nullptr, nullptr);
        QObject::connect(model.get(), &serviceControler::getTokenReqestSignal, [this] { ++sessionsAsked; });
        model->params["httpSrvPort"] = "4711";
        helper = std::make_unique<ShellCommandHelper>(&owner, model.get(), nullptr, &window, "Include in sync",
                                                      "Include in sync failed");
        owner.helper = helper.get();
    }
    void TearDown() override {
        // The helper holds the model's pointer, so it goes before the base class tears down.
        helper.reset();
        TrayModelFixture::TearDown();
    }
    void answerSession(bool ok) { model->genSessionResponse(ok, ok ? "S7" : QString()); }

    RecordingOwner owner;
    QWidget window;
    std::unique_ptr<ShellCommandHelper> helper;
    int sessionsAsked = 0;
};

// Both starts ask for a session, but the second replaces the waiting path, so the first good
// answer yields a single request, for /b.
TEST_F(ShellCommandHelperTest, TwoStartsBeforeTheSessionMakeOneRequestForTheSecondPath) {
    helper->init("/a");
    helper->init("/b");
    EXPECT_EQ(sessionsAsked, 2);
    answerSession(false);
    EXPECT_TRUE(owner.calls.isEmpty()) << "a failed answer leaves the job waiting";
    answerSession(true);
    EXPECT_EQ(owner.calls, QStringList{"makeRequest /b"});
    EXPECT_EQ(helper->getDialog()->windowTitle(), "Include in sync");
    // Later answers, whoever asked for them, start nothing.
    answerSession(true);
    EXPECT_EQ(owner.calls, QStringList{"makeRequest /b"});
}

TEST_F(ShellCommandHelperTest, EachCloseEndsWithFinishedAndOnlyAnErrorShowsABox) {
    helper->init("/home/u/Sync/a");
    answerSession(true);
    owner.calls.clear();
    // The text passed with a cancel reaches neither the owner nor a box.
    helper->close(WYXCommandInterface::CloseReasonCancel, "ignored");
    EXPECT_EQ(owner.calls, QStringList{"finished"});

    owner.calls.clear();
    helper->close(WYXCommandInterface::CloseReasonOk, "done");
    EXPECT_EQ(owner.calls, (QStringList{"ok done", "finished"}));

    owner.calls.clear();
    QString title, text;
    // Registered before close(), because the modal box blocks that call until it is answered.
    ModalDriver::answerNext("OK", [&](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
    });
    helper->close(WYXCommandInterface::CloseReasonError, "Folder is gone");
    EXPECT_EQ(title, "Include in sync");
    EXPECT_EQ(text, "Include in sync failed: Folder is gone");
    EXPECT_EQ(owner.calls, QStringList{"finished"});
    EXPECT_EQ(helper->getPath(), "/home/u/Sync/a");
}

// With %1 in the failure text the path takes its place, and the error is still appended after a
// colon: "/x" and an empty error give "Failed to stop syncing /x: ". No session was answered here,
// so an error can also close a job that is still waiting.
TEST_F(ShellCommandHelperTest, AFailureTextWithAMarkerNamesThePath) {
    ShellCommandHelper named(&owner, model.get(), nullptr, &window, "", "Failed to stop syncing %1");
    owner.helper = &named;
    named.init("/x");
    QString text;
    ModalDriver::answerNext("OK", [&](QWidget* widget) { text = qobject_cast<QMessageBox*>(widget)->text(); });
    named.close(WYXCommandInterface::CloseReasonError, "");
    EXPECT_EQ(text, "Failed to stop syncing /x: ");
    // The local helper ends with this test, so the owner must not keep pointing to it.
    owner.helper = helper.get();
}

}  // namespace
