/*
 * Follows a reply that the web view cannot show from its header to the file on disk. The handler
 * reads Content-Disposition, offers a Save As dialog for an attachment and hands the reply to a
 * download that reports to the recorded progress. Replies come from the fixture's second server,
 * either through view.load or as a request of the test's own passed to handle. Since the dialog is
 * modal, its answer has to be queued before the call that opens it. The tests then look at the
 * downloads folder, the progress calls and the log.
 */
#include "UNIX_GUI/windows/DownloadFileTask.h"
#include "UNIX_GUI/windows/UnsupportedContentHandler.h"
#include "UNIX_GUI/windows/WYXWebPage.h"
#include "tests/UNIX_GUI/RecordingProgress.h"
#include "tests/UNIX_GUI/WebViewFixture.h"
#include "tests/support/ModalDriver.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <random>
#include <utility>
#include <vector>

namespace {

// The fixed seed gives the same bytes on each run. Each byte keeps the low eight bits of one
// generator value, so the text contains NULs and is no valid string for printing.
std::string randomBytes(size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// The placeholder keeps a missing file apart from an empty one in a failed comparison.
std::string fileText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<none>";
    return file.readAll().toStdString();
}

class DownloadsTest : public WebViewFixture {
protected:
    void SetUp() override {
        WebViewFixture::SetUp();
        downloads = QString::fromStdString(folders.dir() / "downloads");
        QDir().mkpath(downloads);
        // The page is set on the view before the handler is initialised with that view, so the
        // handler finds the page under test there.
        page = new WYXWebPage(&view);
        view.setPage(page);
        handler.init(&view, &progress);
    }
    QStringList downloaded() const { return QDir(downloads).entryList(QDir::Files); }
    // Picks the target in the next Save As dialog.
    static void saveAs(const QString& target, const ModalDriver::Look& more = {}) {
        // The callback runs later, when the dialog is up, so target and more are captured by
        // value: the caller's temporaries are gone by then.
        ModalDriver::answerNext("Save", [target, more](QWidget* widget) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            ASSERT_NE(dialog, nullptr);
            // Runs before the name is typed and Save is pressed, which lets a test queue the
            // answer to a dialog that Save itself will open.
            if (more) more(widget);
            // selectFile moves to the folder but leaves the name field alone
            // once it has the focus, which depends on when the window manager
            // activated the dialog: type the name as a person does.
            dialog->selectFile(target);
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(QFileInfo(target).fileName());
        });
    }
    // A reply of our own to the other server whose headers have come.
    QNetworkReply* replyWithHeaders(const std::string& path) {
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(otherOrigin(path))));
        bool headers = false;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, [&headers] { headers = true; });
        // A reply that fails before it has headers ends the wait through isFinished instead of
        // running into the time limit.
        EXPECT_TRUE(waitUntil([&] { return headers || reply->isFinished(); }));
        return reply;
    }

    QString downloads;
    QWebView view;
    WYXWebPage* page;
    RecordingProgress progress;
    UnsupportedContentHandler handler;
    QNetworkAccessManager manager;
};

TEST(UnsupportedContentSuggestion, TakesNameAndFilterFromTheAttachmentHeader) {
    const struct {
        const char* header;
        const char* name;
        const char* filter;
    } cases[] = {
        {"attachment;filename=\"report.2024.csv\"", "report.2024", "*.csv"},
        {"attachment; filename=\"report.2024.csv\"", "", ""},
        {"attachment;filename=\"noextension\"", "", ""},
        {"form-data; attachment;filename=\"a.b\"", "a", "*.b"},
        {"attachment;filename=\"../../etc/passwd.txt\"", "passwd", "*.txt"},
        {"attachment;filename=\"/tmp/x/report.pdf\"", "report", "*.pdf"},
    };
    // The name is split at its last dot: report.2024.csv gives report.2024 and the filter *.csv.
    // Folders in the name are dropped, so ../../etc/passwd.txt suggests just passwd. A blank after
    // the semicolon or a name without an extension gives two empty strings, and text in front of
    // the attachment part does no harm.
    for (const auto& c : cases) {
        const UnsupportedContentHandler::Suggestion suggestion = UnsupportedContentHandler::suggest(c.header);
        EXPECT_EQ(suggestion.name.toStdString(), c.name) << c.header;
        EXPECT_EQ(suggestion.filter.toStdString(), c.filter) << c.header;
    }
}

TEST_F(DownloadsTest, OnlyAttachmentsAskWhereToSaveAndACancelAbortsTheReply) {
    const struct {
        const char* path;
        std::vector<std::string> headers;
        bool dialog;
        const char* name;
        bool filtered;
    } cases[] = {
        {"/dotted", {"Content-Disposition: attachment;filename=\"report.2024.csv\""}, true, "report.2024", true},
        {"/blank", {"Content-Disposition: attachment; filename=\"report.2024.csv\""}, true, "", false},
        {"/inline", {"Content-Disposition: inline;filename=\"report.csv\""}, false, "", false},
        {"/none", {"Content-Type: application/octet-stream"}, false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The offered attachments stay unfinished, so a cancel can abort them.
        other.answer(c.path, {200, c.headers, "a,b\n1,2\n", c.dialog ? size_t(2) : WebTestServer::kNever});
        QNetworkReply* reply = replyWithHeaders(c.path);
        bool aborted = false;
        // Connected before handle is called, because the abort happens inside that call. Other
        // errors are not counted as a cancel.
        QObject::connect(reply, &QNetworkReply::errorOccurred, [&aborted](QNetworkReply::NetworkError error) {
            if (error == QNetworkReply::OperationCanceledError) aborted = true;
        });
        bool shown = false;
        // Works while a dialog blocks handle: a modal dialog runs its own event loop, where this
        // timer still fires. Closing the dialog there turns a wrong dialog into a failed check
        // instead of a test that hangs.
        QTimer unexpected;
        if (c.dialog) {
            ModalDriver::answerNext("Cancel", [&](QWidget* widget) {
                auto* dialog = qobject_cast<QFileDialog*>(widget);
                ASSERT_NE(dialog, nullptr);
                shown = true;
                EXPECT_EQ(dialog->windowTitle(), "Save As");
                EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
                // The dialog starts in the home folder, which is why that folder is checked for
                // stray files at the end.
                EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir::homePath());
                EXPECT_EQ(dialog->findChild<QLineEdit*>("fileNameEdit")->text().toStdString(), c.name);
                EXPECT_EQ(dialog->nameFilters().join(";").contains("*.csv"), c.filtered);
            });
        } else {
            QObject::connect(&unexpected, &QTimer::timeout, [&shown] {
                if (QWidget* widget = QApplication::activeModalWidget()) {
                    shown = true;
                    widget->close();
                }
            });
            unexpected.start(20);
        }
        // Returns only after the dialog has been answered, so shown and aborted can be checked
        // without waiting.
        handler.handle(reply);
        unexpected.stop();
        EXPECT_EQ(shown, c.dialog);
        EXPECT_EQ(aborted, c.dialog);
        // A reply without an attachment is left alone: it runs to its normal end without an error,
        // and the test, which requested it, deletes it.
        if (!c.dialog) {
            EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
            EXPECT_EQ(reply->error(), QNetworkReply::NoError);
            delete reply;
        }
    }
    EXPECT_TRUE(downloaded().isEmpty());
    EXPECT_TRUE(QDir::home().entryList(QDir::Files).isEmpty());
}

TEST_F(DownloadsTest, ASlowAttachmentIsWrittenUnderTheInProgressNameUntilItIsComplete) {
    // The server stops after 2 MiB of the 5 MiB, which gives the test a moment when the file must
    // exist but cannot be complete.
    const std::string body = randomBytes(5 * 1024 * 1024);
    other.answer("/slow", {200, {"Content-Disposition: attachment;filename=\"report.2024.csv\""}, body, 2 * 1024 * 1024});
    const QString target = downloads + "/report.2024.csv";
    saveAs(target);
    view.load(QUrl(otherOrigin("/slow")));

    ASSERT_TRUE(other.waitForHeld());
    ASSERT_TRUE(waitUntil([&] { return !downloaded().isEmpty(); }));
    // The final name must not exist yet, so nobody can take a partial file for the whole one.
    EXPECT_EQ(downloaded(), QStringList{"report.2024.csv.downloadInProgress"});
    other.release();

    ASSERT_TRUE(waitUntil([&] { return progress.ended(); }, 60000));
    // The final name gets a wait of its own and is not taken for granted once the progress has
    // ended.
    ASSERT_TRUE(waitUntil([&] { return downloaded() == QStringList{"report.2024.csv"}; }));
    // Compared as a bool so that a failure does not print megabytes of random bytes.
    EXPECT_TRUE(fileText(target) == body);
    // Guards the index below, which is unsigned and would wrap around with fewer than two calls.
    // The call before the last must report 5242880 of 5242880 bytes.
    ASSERT_GE(progress.calls.size(), 2u);
    EXPECT_EQ(progress.calls[progress.calls.size() - 2],
              std::make_pair(qint64(body.size()), qint64(body.size())));
}

TEST_F(DownloadsTest, ADroppedAttachmentLeavesNoFileAndKeepsTheOlderOne) {
    const QString target = downloads + "/report.csv";
    {
        // The inner scope closes the file, so its text is on disk before the download starts.
        QFile older(target);
        ASSERT_TRUE(older.open(QIODevice::WriteOnly));
        older.write("older");
    }
    // The connection is cut after 1 MiB of the 3 MiB, without being held first.
    other.answer("/dropped", {200,
                              {"Content-Disposition: attachment;filename=\"report.csv\""},
                              randomBytes(3 * 1024 * 1024),
                              WebTestServer::kNever,
                              1024 * 1024});
    // The existing file makes the dialog ask whether to replace it.
    saveAs(target, [](QWidget*) { ModalDriver::answerNext("Yes"); });
    view.load(QUrl(otherOrigin("/dropped")));

    ASSERT_TRUE(waitUntil([&] { return progress.ended(); }, 60000));
    // Agreeing to replace the file does not touch it yet. The partial download goes away and the
    // older contents stay, because only a complete download may take the name.
    ASSERT_TRUE(waitUntil([&] { return downloaded() == QStringList{"report.csv"}; }));
    EXPECT_EQ(fileText(target), "older");
    EXPECT_TRUE(log().contains("Download of " + target + " failed")) << log().toStdString();
}

TEST_F(DownloadsTest, AReplyThatFinishedBeforeTheDownloadStartedIsStillSaved) {
    other.answer("/small", {200, {"Content-Disposition: attachment;filename=\"small.txt\""}, "all of it"});
    QNetworkReply* reply = replyWithHeaders("/small");
    // By now the reply has sent its finished signal, and no further one will come. The download
    // has to look at the reply's state and the data already buffered, or it would wait forever.
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    saveAs(downloads + "/small.txt");
    handler.handle(reply);

    ASSERT_TRUE(waitUntil([&] { return progress.ended(); }));
    ASSERT_TRUE(waitUntil([&] { return downloaded() == QStringList{"small.txt"}; }))
        << downloaded().join(",").toStdString() << "\n" << log().toStdString();
    EXPECT_EQ(fileText(downloads + "/small.txt"), "all of it");
}

}  // namespace
