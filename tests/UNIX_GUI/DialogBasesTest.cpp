// The window bases: placement rules, dragging, showing, blocked actions
// and the loading modal, on offscreen widgets.
#include "UNIX_GUI/windows/DelayedCall.h"
#include "UNIX_GUI/windows/DialogPlacement.h"
#include "UNIX_GUI/windows/WYXMainDialog.h"
#include "UNIX_GUI/windows/WYXModalLoding.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QScreen>

#include <functional>
#include <utility>
#include <vector>

namespace {

// One row of the placement table. The start of rule picks the function under test, and a null full
// marks the rows placed over a parent, whose rectangle is then in available.
struct PlacementCase {
    const char* rule;
    QRect full;
    QRect available;
    QSize window;
    QPoint expected;
};

// The corner rows follow QRect's inclusive edges: right() is 1439, so a 300 wide window lands at
// 1439 - 300 = 1139. With the bar at the top the window hangs from y = 22; otherwise it sits at
// the bottom, 859 - 200 = 659. Centring halves the free space and drops the fraction: 22 + (878 -
// 101) / 2 = 410. The within rows use the full size instead, 1440 - 590 = 850, and a window larger
// than the screen keeps its top left corner visible.
TEST(DialogPlacement, CornerCentreAndOverTheParent) {
    const QRect screen(QPoint(0, 0), QPoint(1439, 899));
    const PlacementCase cases[] = {
        {"corner, bar at the top", screen, QRect(QPoint(0, 22), QPoint(1439, 899)), {300, 200}, {1139, 22}},
        {"corner, bar at the bottom", screen, QRect(QPoint(0, 0), QPoint(1439, 859)), {300, 200}, {1139, 659}},
        {"corner, whole screen", screen, screen, {600, 280}, {839, 619}},
        {"centre", screen, QRect(QPoint(0, 22), QPoint(1439, 899)), {200, 101}, {620, 410}},
        {"centre, whole screen", screen, screen, {600, 280}, {420, 310}},
        {"over a parent", QRect(), QRect(100, 50, 600, 280), {238, 100}, {281, 140}},
        {"over a moved parent", QRect(), QRect(-301, 7, 601, 281), {238, 101}, {-120, 97}},
        // The point to keep on the screen is the top left of "full".
        {"within, above the top", QRect(20, -50, 1, 1), screen, {590, 600}, {20, 0}},
        {"within, past the bottom right", QRect(1000, 500, 1, 1), screen, {590, 600}, {850, 300}},
        {"within, already on it", QRect(20, 30, 1, 1), screen, {590, 600}, {20, 30}},
        {"within, larger than the screen", QRect(-5, -5, 1, 1), QRect(0, 0, 300, 200), {590, 600}, {0, 0}},
    };
    for (const PlacementCase& c : cases) {
        QPoint got;
        // rfind with position 0 is a test for a prefix. These rows go first because they use full
        // only for its top left point.
        if (std::string(c.rule).rfind("within", 0) == 0) {
            EXPECT_EQ(DialogPlacement::within(c.available, c.full.topLeft(), c.window), c.expected) << c.rule;
            continue;
        }
        // Must come before the prefix tests: the parent rows match neither "corner" nor "centre",
        // and without a screen in full only this branch fits them.
        if (c.full.isNull())
            got = DialogPlacement::centredOver(c.available, c.window);
        else if (std::string(c.rule).rfind("corner", 0) == 0)
            got = DialogPlacement::corner(c.full, c.available, c.window);
        else
            got = DialogPlacement::centred(c.available, c.window);
        EXPECT_EQ(got, c.expected) << c.rule;
    }
}

// Holds every delayed call until the test runs it.
class HeldCalls {
public:
    HeldCalls() {
        // The starter is shared by the whole program and holds this object, so the destructor has
        // to take it out again before the object is gone.
        DelayedCall::setStarter([this](int ms, QObject*, DelayedCall::Call call) { held.emplace_back(ms, call); });
    }
    ~HeldCalls() { DelayedCall::setStarter({}); }
    void runFirst() {
        // Copied and removed from the list before it runs, so a call that starts another delayed
        // call can append to held without disturbing this one.
        auto call = held.front().second;
        held.erase(held.begin());
        call();
    }
    std::vector<std::pair<int, DelayedCall::Call>> held;
};

class DialogBasesTest : public ::testing::Test {
protected:
    // The install folder has to be in place before a test builds a window, so it is set here and
    // not in the tests.
    void SetUp() override { Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir())); }
    void TearDown() override { Paths::clearOverrides(); }

    // Sends the event straight to the window, with no real pointer involved. On release the set of
    // held buttons is empty, as Qt reports it; for the other types the given button counts as
    // held.
    static void mouse(QWidget* window, QEvent::Type type, Qt::MouseButton button, QPoint local, QPoint global) {
        QMouseEvent event(type, local, global, button, type == QEvent::MouseButtonRelease ? Qt::NoButton : button,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(window, &event);
    }
    static QPoint centredOnScreen(const QWidget& window) {
        return DialogPlacement::centred(QGuiApplication::primaryScreen()->availableGeometry(), window.size());
    }

    TrayTestFolders folders;
};

TEST_F(DialogBasesTest, ALeftDragKeepsThePressedPointUnderThePointerAndARightDragDoesNothing) {
    WYXMainDialog window(nullptr, nullptr);
    window.resize(300, 200);
    window.move(100, 100);
    window.show();
    // A window system may apply a move late, so the drag starts only when the position has
    // settled.
    ASSERT_TRUE(waitUntil([&] { return window.pos() == QPoint(100, 100); }));

    mouse(&window, QEvent::MouseButtonPress, Qt::RightButton, {10, 10}, {110, 110});
    mouse(&window, QEvent::MouseMove, Qt::RightButton, {60, 40}, {160, 140});
    mouse(&window, QEvent::MouseButtonRelease, Qt::RightButton, {60, 40}, {160, 140});
    EXPECT_EQ(window.pos(), QPoint(100, 100));

    mouse(&window, QEvent::MouseButtonPress, Qt::LeftButton, {10, 10}, {110, 110});
    mouse(&window, QEvent::MouseMove, Qt::LeftButton, {60, 40}, {160, 140});
    // The window goes to the global pointer position less the pressed point: (160, 140) - (10, 10)
    // = (150, 130).
    EXPECT_EQ(window.pos(), QPoint(150, 130));
    // Far outside the window the pressed point still follows.
    mouse(&window, QEvent::MouseMove, Qt::LeftButton, {700, 500}, {710, 610});
    EXPECT_EQ(window.pos(), QPoint(700, 600));
    mouse(&window, QEvent::MouseButtonRelease, Qt::LeftButton, {10, 10}, {710, 610});
    // After the release the press is forgotten, so a move with no button held leaves the window
    // where it is.
    mouse(&window, QEvent::MouseMove, Qt::NoButton, {50, 50}, {750, 650});
    EXPECT_EQ(window.pos(), QPoint(700, 600));
}

TEST_F(DialogBasesTest, ShowDialogPlacesOnlyAHiddenWindow) {
    WYXMainDialog window(nullptr, nullptr);
    window.resize(200, 101);
    window.showDialog();
    EXPECT_TRUE(window.isVisible());
    // The odd height of 101 makes the centring round, and the expected point comes from the same
    // DialogPlacement rule, whatever the size of the test screen.
    EXPECT_EQ(window.pos(), centredOnScreen(window));
    window.move(5, 6);
    // The window is already visible, so a second call must not pull it back from where the user
    // moved it.
    window.showDialog();
    EXPECT_EQ(window.pos(), QPoint(5, 6));
    window.finish();
    EXPECT_FALSE(window.isVisible());
    // finish() hid the window, so it counts as hidden again and is centred anew; the position (5,
    // 6) is not kept.
    window.showDialog();
    EXPECT_EQ(window.pos(), centredOnScreen(window));
}

TEST_F(DialogBasesTest, TheFirstBlockToEndClearsBlockedActions) {
    HeldCalls calls;
    WYXMainDialog window(nullptr, nullptr);
    EXPECT_FALSE(window.isActionsBlocked());
    // The argument is in seconds, while the delayed call gets milliseconds: 3 becomes 3000.
    window.blockNewActions(3);
    window.blockNewActions(3);
    EXPECT_TRUE(window.isActionsBlocked());
    ASSERT_EQ(calls.held.size(), 2u);
    EXPECT_EQ(calls.held[0].first, 3000);
    // Blocks are not counted. The first call to run lifts the block although the second is still
    // held, and the second then finds nothing left to clear.
    calls.runFirst();
    EXPECT_FALSE(window.isActionsBlocked());
    calls.runFirst();
    EXPECT_FALSE(window.isActionsBlocked());
}

TEST_F(DialogBasesTest, TheJavaScriptBridgeMovesAndMeasuresTheWindow) {
    WYXMainDialog window(nullptr, nullptr);
    // Called by name through the meta-object, as a script would do it. invokeMethod returns false
    // if no invokable method has that name and those argument types, so renaming one fails here at
    // run time, not when compiling.
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "jsResize", Q_ARG(int, 320), Q_ARG(int, 240)));
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "jsMove", Q_ARG(int, 40), Q_ARG(int, 30)));
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "jsShow"));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.jsX(), 40);
    EXPECT_EQ(window.jsY(), 30);
    EXPECT_EQ(window.jsWidth(), 320);
    EXPECT_EQ(window.jsHeight(), 240);
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "jsHide"));
    EXPECT_FALSE(window.isVisible());
}

TEST_F(DialogBasesTest, AClosedLoadingModalSaysSoAndStopsItsSpinnerAHiddenOneDoesNeither) {
    WYXMainDialog parent(nullptr, nullptr);
    parent.resize(600, 280);
    parent.move(100, 50);
    parent.show();
    WYXModalLoding modal(&parent, nullptr);
    EXPECT_EQ(modal.size(), QSize(238, 100));
    EXPECT_EQ(modal.windowTitle(), "Loading form");
    QList<bool> changes;
    // Connected before the first show, so that the list holds each change from the start.
    QObject::connect(&modal, &WyxModal::changedVisibilitySignal, [&](bool visible) { changes << visible; });
    auto* spinner = modal.findChild<QLabel*>("labelLoading");
    ASSERT_NE(spinner, nullptr);
    ASSERT_TRUE(modal.spinner().movie()->isValid());
    EXPECT_EQ(modal.spinner().movie()->state(), QMovie::NotRunning);

    modal.show();
    EXPECT_EQ(changes, QList<bool>{true});
    EXPECT_TRUE(modal.isOpened());
    EXPECT_EQ(modal.spinner().movie()->state(), QMovie::Running);
    EXPECT_TRUE(spinner->isVisible());

    modal.hide();
    // Hiding sends no signal and leaves the modal opened with its spinner running; only close()
    // ends it. Code that waits for the modal to end must therefore not take a hidden window as a
    // sign.
    EXPECT_EQ(changes, QList<bool>{true});
    EXPECT_TRUE(modal.isOpened());
    EXPECT_EQ(modal.spinner().movie()->state(), QMovie::Running);

    modal.show();
    // Empties the list so that the check after close() sees that signal alone, whatever the second
    // show sent.
    changes.clear();
    modal.close();
    EXPECT_EQ(changes, QList<bool>{false});
    EXPECT_FALSE(modal.isOpened());
    EXPECT_FALSE(modal.isVisible());
    EXPECT_EQ(modal.spinner().movie()->state(), QMovie::NotRunning);
    EXPECT_FALSE(spinner->isVisible());
}

TEST_F(DialogBasesTest, SetInfoCentresTheModalOverItsParentWhereverItWent) {
    WYXMainDialog parent(nullptr, nullptr);
    parent.resize(600, 280);
    parent.move(100, 50);
    parent.show();
    WYXModalLoding modal(&parent, nullptr);
    modal.show();
    modal.setInfo("Signing in");
    EXPECT_EQ(modal.findChild<QLabel*>("labelStatus")->text(), "Signing in");
    // Half the free space on each axis is added to the parent's corner: 100 + (600 - 238) / 2 =
    // 281 and 50 + (280 - 100) / 2 = 140.
    EXPECT_EQ(modal.pos(), QPoint(281, 140));
    parent.move(300, 20);
    // The modal does not follow its parent by itself here; the next setInfo() places it again, at
    // 300 + 181 = 481 and 20 + 90 = 110. The text of 400 characters checks that a long message
    // can't stretch the fixed 238 by 100 size.
    modal.setInfo(QString(400, 'x'));
    EXPECT_EQ(modal.pos(), QPoint(481, 110));
    EXPECT_EQ(modal.size(), QSize(238, 100));
}

TEST_F(DialogBasesTest, RetranslatingTheModalRestoresItsTextsAndAlignsOnce) {
    WYXModalLoding modal(nullptr, nullptr);
    auto* header = modal.findChild<QLabel*>("labelHeader");
    auto* status = modal.findChild<QLabel*>("labelStatus");
    // The class property is what style sheet selectors can match, so these values have to agree
    // with the style sheet's names.
    EXPECT_EQ(header->property("class").toString(), "header");
    EXPECT_EQ(status->property("class").toString(), "wizardServiceName");
    modal.setInfo("elsewhere");
    modal.retranslate();
    // retranslate() puts the default text back over anything setInfo() wrote, so a status that
    // must survive a language change has to be set again afterwards.
    EXPECT_EQ(header->text(), "Connecting");
    EXPECT_EQ(status->text(), "Connecting");
    const Qt::Alignment once = status->alignment();
    EXPECT_TRUE(once & Qt::AlignAbsolute);
    EXPECT_TRUE(once & Qt::AlignLeft);
    modal.retranslate();
    // A second pass must leave the flags as they are, since retranslate() can run many times on
    // one modal.
    EXPECT_EQ(status->alignment(), once);
}

}  // namespace
