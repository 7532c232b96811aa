// The Linux platform layer: instance lock, installation values, the system's
// name and the GTK bookmarks file.
#include "UNIX_GUI/platforms/linux/FavoritesControllerLinux.h"
#include "UNIX_GUI/platforms/linux/FsUtilsLinux.h"
#include "UNIX_GUI/platforms/linux/OsInfoLinux.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/UNIX_GUI/UrlRecorder.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tests run the Linux platform classes against real files, pipes and child processes below the
// folders of TrayTestFolders. The lock tests fork children that hold the lock while the parent
// looks at the result, and the pipes decide when a child starts and ends. The bookmark tests seed
// the file, make one or more changes through the controller and read the file back. This helper
// reads a file whole and gives an empty text for one that cannot be opened, so a missing file and
// an empty one look alike.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child that takes the lock, reports the result as '1' or '0' and holds
// on until the parent closes the release pipe or kills it.
pid_t lockInChild(int startFd, int resultFd, int releaseFd, const std::vector<int>& otherFds) {
    const pid_t pid = fork();
    // The parent also leaves here when fork fails, with -1, which the callers rule out by
    // ASSERT_GT.
    if (pid != 0) return pid;
    // A child that kept its copy of the release pipe's write end would never see that pipe end and
    // would wait for ever.
    for (int fd : otherFds) close(fd);
    char byte = 0;
    // A startFd of -1 means no waiting. Otherwise the child takes one byte, so "go" with its two
    // bytes lets two children off.
    if (startFd >= 0 && read(startFd, &byte, 1) != 1) _exit(2);
    FsUtilsLinux fs;
    QString name = "zovra-tray";
    byte = fs.lock(name) ? '1' : '0';
    if (write(resultFd, &byte, 1) != 1) _exit(2);
    // Nothing is written to this pipe; read returns 0 once the last write end is closed, and that
    // is the release.
    while (read(releaseFd, &byte, 1) > 0) {
    }
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // process.
    _exit(0);
}

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* p : {&start, &results, &release}) ASSERT_EQ(pipe(p->data()), 0);
    }
    void TearDown() override {
        for (auto* p : {&start, &results, &release})
            for (int fd : *p)
                if (fd >= 0) close(fd);
    }
    // The -1 keeps TearDown from closing the number a second time, when it might already belong to
    // another file.
    void closeFd(int& fd) {
        close(fd);
        fd = -1;
    }
    std::vector<int> parentEnds() const { return {start[1], results[0], release[1]}; }
    std::string lockFile() const { return folders.dir() / "XDG_RUNTIME_DIR/zovra-tray.lock"; }

    TrayTestFolders folders;
    std::array<int, 2> start{-1, -1}, results{-1, -1}, release{-1, -1};
};

TEST_F(LockTest, TwoRacingProcessesHaveOneWinner) {
    const pid_t first = lockInChild(start[0], results[1], release[0], parentEnds());
    const pid_t second = lockInChild(start[0], results[1], release[0], parentEnds());
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // With the parent's write end gone, reading the results ends when both children are gone, even
    // if one died without a report.
    closeFd(results[1]);
    ASSERT_EQ(write(start[1], "go", 2), 2);
    std::string outcome;
    char byte;
    while (outcome.size() < 2 && read(results[0], &byte, 1) == 1) outcome += byte;
    // Released after both results are in: had the winner left earlier, the lock would be free
    // again and the other child could report '1' as well.
    closeFd(release[1]);
    int status = 0;
    for (pid_t pid : {first, second}) {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Exit code 0 means the child got through all its steps; 2 stands for a failed pipe read
        // or write.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(outcome.size(), 2u);
    EXPECT_TRUE(outcome == "10" || outcome == "01") << outcome;
}

TEST_F(LockTest, AKilledHoldersLockIsTakenOver) {
    const pid_t holder = lockInChild(-1, results[1], release[0], parentEnds());
    ASSERT_GT(holder, 0);
    closeFd(results[1]);
    char byte = 0;
    ASSERT_EQ(read(results[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');
    struct stat info {};
    ASSERT_EQ(stat(lockFile().c_str(), &info), 0);

    QString name = "zovra-tray";
    EXPECT_FALSE(PlatformFactory::GetFsUtils()->lock(name)) << "a live holder keeps it";
    // SIGKILL leaves the holder no chance to tidy up, so the takeover has to cope with whatever it
    // left behind.
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    // Reaping the holder first makes sure that it is gone, and its open files with it, before the
    // lock is tried again.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(PlatformFactory::GetFsUtils()->lock(name));
    // Compares the pid and its line end: for pid 4321 the first five characters must be "4321\n",
    // and anything after them is left open.
    EXPECT_EQ(readAll(lockFile()).substr(0, std::to_string(getpid()).size() + 1), std::to_string(getpid()) + "\n");
}

TEST_F(LockTest, ASecondCallOfTheSameProcessFails) {
    QString name = "zovra-tray";
    EXPECT_TRUE(PlatformFactory::GetFsUtils()->lock(name));
    EXPECT_FALSE(PlatformFactory::GetFsUtils()->lock(name));
    FsUtilsLinux other;
    // The refusal holds for the whole process, not per object, but it is tied to the name: another
    // name is granted to the same object.
    EXPECT_FALSE(other.lock(name));
    QString otherName = "other";
    EXPECT_TRUE(other.lock(otherName));
    struct stat info {};
    ASSERT_EQ(stat((folders.dir() / "XDG_RUNTIME_DIR").c_str(), &info), 0);
    // The mask drops the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(FsUtilsLinux, InstallationValuesComeFromThePathsTable) {
    TrayTestFolders folders;
    Paths::setOverride(PathId::InstallDir, folders.dir() / "install");
    FsUtils* fs = PlatformFactory::GetFsUtils();
    EXPECT_EQ(fs->getAppPath(), QString::fromStdString(folders.dir() / "install"));
    EXPECT_EQ(fs->getResPath(), QString::fromStdString(folders.dir() / "install/res"));
    Paths::clearOverrides();
    EXPECT_EQ(fs->getScriptExtension(), ".sh");
    EXPECT_EQ(fs->getScriptProgram(), "sh");
    EXPECT_TRUE(fs->getScriptProgramParam().isEmpty());
    EXPECT_TRUE(fs->getDefaultApp(".txt").isEmpty());
    EXPECT_EQ(fs, PlatformFactory::GetFsUtils());
}

TEST(FsUtilsLinux, FilesOpenThroughTheDesktopsHandler) {
    TrayTestFolders folders;
    UrlRecorder urls;
    // The '#' and the space test the conversion: parsed as a plain URL, the path would end before
    // the '#' and the rest would become a fragment.
    EXPECT_TRUE(PlatformFactory::GetFsUtils()->openFileWithDefaultApp("/srv/sync/a #1.txt"));
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl::fromLocalFile("/srv/sync/a #1.txt")});
}

TEST(OsInfoLinux, TheAgentsTextForTheOsReleaseFile) {
    TrayTestFolders folders;
    folders.dir().writeFile("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    Paths::setOverride(PathId::OsRelease, folders.dir() / "os-release");
    OsInfoLinux info;
    // The override is gone before the name is asked for, so the constructor must have read the
    // file already.
    Paths::clearOverrides();
    EXPECT_EQ(info.getOsName(), "Debian GNU/Linux 12 64 bit");
}

TEST(PlatformFactory, ControllersAreNewOnEveryCall) {
    TrayTestFolders folders;
    auto firstMount = PlatformFactory::GetMountDrive(nullptr);
    auto secondMount = PlatformFactory::GetMountDrive(nullptr);
    // Both objects are alive at once, so different addresses really mean different objects.
    EXPECT_NE(firstMount.get(), secondMount.get());
    QString path = "unchanged";
    EXPECT_FALSE(firstMount->isMounted());
    EXPECT_FALSE(firstMount->getMountDrive(path));
    EXPECT_EQ(path, "unchanged");
    auto firstCifs = PlatformFactory::getCifsController();
    EXPECT_NE(firstCifs.get(), PlatformFactory::getCifsController().get());
    EXPECT_EQ(firstCifs->addConnection("dev", "share", "user$", "pw"), 0);
    EXPECT_FALSE(firstCifs->needCifsConn());
    EXPECT_EQ(PlatformFactory::GetFavoritesController(), PlatformFactory::GetFavoritesController());
    EXPECT_EQ(PlatformFactory::GetDesktopController(), PlatformFactory::GetDesktopController());
    EXPECT_EQ(PlatformFactory::GetOsInfo(), PlatformFactory::GetOsInfo());
}

class BookmarksTest : public ::testing::Test {
protected:
    std::string file() const { return folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks"; }
    void write(const std::string& content) {
        // The result is ignored, so a folder that already exists does no harm. One level is
        // created; the one above must be there.
        mkdir((folders.dir() / "XDG_CONFIG_HOME/gtk-3.0").c_str(), 0755);
        std::ofstream(file()) << content;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(readAll(file()));
        // A last line without a line end reads the same as one with it; tests that care compare
        // the whole text of readAll.
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    TrayTestFolders folders;
    FavoritesController* favorites = PlatformFactory::GetFavoritesController();
};

TEST_F(BookmarksTest, AddGoesOnTopOfTheOtherLines) {
    write("file:///home/a\nfile:///home/b Bee\nsftp://host/x Remote\n");
    EXPECT_TRUE(favorites->AddToFavorites("/srv/sync", "Cumulo"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"file:///srv/sync Cumulo", "file:///home/a",
                                                 "file:///home/b Bee", "sftp://host/x Remote"}));
}

TEST_F(BookmarksTest, AddCreatesTheFileAndItsFolder) {
    // The file was not seeded, so there is no gtk-3.0 folder yet either.
    EXPECT_TRUE(favorites->AddToFavorites("/srv/sync", "Cumulo"));
    EXPECT_EQ(lines(), std::vector<std::string>{"file:///srv/sync Cumulo"});
}

TEST_F(BookmarksTest, AddUnderAnExistingNameLeavesOneLineOnTop) {
    write("file:///a Other\nfile:///old Cumulo\n");
    EXPECT_TRUE(favorites->AddToFavorites("/new", "Cumulo"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"file:///new Cumulo", "file:///a Other"}));
}

TEST_F(BookmarksTest, RemoveTakesTheFirstOfOwnNameAndGivenName) {
    write("file:///x Cumulo\nfile:///a A\nfile:///y Zovra Cloud\n");
    EXPECT_TRUE(favorites->RemoveFromFavorites("Cumulo"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"file:///a A", "file:///y Zovra Cloud"}));
    // No line is called Cumulo any more, so this call takes the one under the product's own name,
    // "Zovra Cloud". Each successful call removes a single line, the first that fits.
    EXPECT_TRUE(favorites->RemoveFromFavorites("Cumulo"));
    EXPECT_EQ(lines(), std::vector<std::string>{"file:///a A"});
    EXPECT_FALSE(favorites->RemoveFromFavorites("Cumulo"));
    EXPECT_EQ(lines(), std::vector<std::string>{"file:///a A"});
}

TEST_F(BookmarksTest, AnUnlabelledLineGoesByItsFolderName) {
    // The first line has no label after its URI, so the last part of its path, Cumulo, serves as
    // its name.
    write("file:///srv/Cumulo\nfile:///a A\n");
    EXPECT_TRUE(favorites->RemoveFromFavorites("Cumulo"));
    EXPECT_EQ(lines(), std::vector<std::string>{"file:///a A"});
}

TEST_F(BookmarksTest, AnUnknownNameIsNotRemoved) {
    write("file:///a A\n");
    EXPECT_FALSE(favorites->RemoveFromFavorites("Cumulo"));
    EXPECT_EQ(readAll(file()), "file:///a A\n");
}

TEST_F(BookmarksTest, AwkwardPathsReadBack) {
    const char* paths[] = {"/tmp/with spaces", "/tmp/hash#tag", "/tmp/quote\"d", "/tmp/back\\slash",
                           "/tmp/n\xc3\xa4me \xe2\x82\xac", "/tmp/new\nline", "/tmp/100%"};
    for (const char* path : paths) {
        ASSERT_TRUE(favorites->AddToFavorites(QString::fromUtf8(path), "Cumulo")) << path;
        const std::vector<std::string> now = lines();
        // The label is the same on every round, so each add replaces the line of the round before.
        ASSERT_EQ(now.size(), 1u) << path;
        // The URI ends at the first space, so spaces in the path must be encoded: "/tmp/with
        // spaces" has to be written with %20.
        const std::string uri = now[0].substr(0, now[0].find(' '));
        EXPECT_EQ(now[0].substr(uri.size()), " Cumulo");
        EXPECT_EQ(uri.find_first_of("\"\\#\n"), std::string::npos) << uri;
        // Decoding must give back the exact path; "/tmp/100%" does so if its percent sign was
        // written as %25.
        EXPECT_EQ(QUrl::fromEncoded(QByteArray::fromStdString(uri)).toLocalFile().toStdString(), path);
    }
}

TEST_F(BookmarksTest, AnEmptyPathChangesNothing) {
    write("file:///x Cumulo\n");
    EXPECT_FALSE(favorites->AddToFavorites("", "Cumulo"));
    EXPECT_EQ(readAll(file()), "file:///x Cumulo\n");
}

TEST_F(BookmarksTest, UpdateMovesTheFavourite) {
    write("file:///a A\nfile:///old Cumulo\n");
    EXPECT_TRUE(favorites->UpdateFavorites("/nas", "Cumulo", "Files on  box"));
    // The entry is found by its old name, then gets the new path and label and goes on top. The
    // double space in the label must survive.
    EXPECT_EQ(lines(), (std::vector<std::string>{"file:///nas Files on  box", "file:///a A"}));
}

// Root ignores file modes: the change runs in a child that has dropped to
// an unprivileged user.
TEST_F(BookmarksTest, AnUnwritableFolderKeepsTheOldFile) {
    write("file:///a A\n");
    // The folders above must let the unprivileged user pass, or the add would fail for another
    // reason than the one tested.
    for (const std::string& folder : {folders.dir().path(), folders.dir() / "XDG_CONFIG_HOME"})
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    // Without write permission on the folder, nothing in it can be created, renamed or removed.
    ASSERT_EQ(chmod((folders.dir() / "XDG_CONFIG_HOME/gtk-3.0").c_str(), 0555), 0);
    ASSERT_EQ(chmod(file().c_str(), 0644), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        FavoritesControllerLinux own;
        // A failed expectation in the child would not reach the parent's test result, so the
        // outcome travels as the exit code.
        _exit(own.AddToFavorites("/srv/sync", "Cumulo") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop privileges, 1: the add succeeded";
    // Gives the owner write access again, which removing the folder's contents needs.
    chmod((folders.dir() / "XDG_CONFIG_HOME/gtk-3.0").c_str(), 0755);
    EXPECT_EQ(readAll(file()), "file:///a A\n");
}

}  // namespace
