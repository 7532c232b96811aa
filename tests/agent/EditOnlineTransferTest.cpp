/*
 * Runs version checks, downloads and uploads against a test portal and compares two views of each:
 * what the caller's callback received and what the portal recorded. The helpers version(),
 * download() and upload() start a task and block on a Report until its callback delivers, so a
 * test reads like a series of plain calls. Portal misbehaviour is set with web->route() before a
 * transfer, and a mark taken before it limits the request log to what came later. The session
 * cookie is static state of FileTransfer, shared by the transfers of one test and cleared by the
 * fixture around each test.
 */
#include "EditOnlineTestSupport.h"

#include "agent/reports/Downloader.h"
#include "agent/reports/FileVersionRetriever.h"
#include "agent/reports/Uploader.h"
#include "common/StringUtils.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

using editonline::EditOnlineFixture;
using editonline::Report;

namespace {

// Bundles the callback's three arguments so that one Report can carry them. After a timeout wait()
// returns this default, whose status is FT_SUCCESS; the failed expectation inside wait() is what
// marks the test then.
struct VersionResult {
    FileVersionProperties properties;
    FileVersionUserData userData;
    FileTransferStatus status = FT_SUCCESS;
};

struct Outcome {
    std::string localPath;
    FileTransferStatus status = FT_SUCCESS;
};

// Uses lstat, which does not follow links, so a leftover link counts as existing even when its
// target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

class EditOnlineTransferTest : public EditOnlineFixture {
protected:
    // The callback writes to a local Report by reference, so the wait has to come before the
    // return. Tests that do not look at the user data take the default.
    VersionResult version(const std::string& href, FileVersionUserData userData = {1, "/x"}) {
        Report<VersionResult> report;
        auto* task = new FileVersionRetriever(
            href, userData, [&](const FileVersionProperties& p, const FileVersionUserData& u, FileTransferStatus s) {
                report.set({p, u, s});
            });
        task->startTask();
        return report.wait();
    }

    Outcome download(const std::string& href, const std::string& localPath, std::vector<int>* progress = nullptr) {
        Report<Outcome> report;
        auto* task = new Downloader(href, localPath, [&](const std::string& p, FileTransferStatus s) {
            report.set({p, s});
        });
        // Set before startTask(), because progress can be reported as soon as the transfer runs.
        // The vector has no lock, so callers read it only after download() has returned.
        if (progress) task->mProgressCb = [progress](const std::string&, int percent) { progress->push_back(percent); };
        task->startTask();
        return report.wait();
    }

    Outcome upload(const std::string& localPath, const std::string& href, const std::string& folderUid) {
        Report<Outcome> report;
        auto* task = new Uploader(localPath, href, folderUid, [&](const std::string& p, FileTransferStatus s) {
            report.set({p, s});
        });
        task->startTask();
        return report.wait();
    }

    std::string local(const std::string& name) { return mTemp / name; }
};

TEST_F(EditOnlineTransferTest, LoginOnceWithTheSecretIntactThenTheCookieIsReused) {
    std::string etag = web->putFile("/Cloud/My Files/Report.docx", "x");
    // The href is percent-encoded here and plain in the second check below. Both must find the
    // same file: the reported fileHref is decoded, and the path on the wire is encoded.
    VersionResult first = version("/Cloud/My%20Files/Report.docx", {1, "/local/Report.docx"});
    ASSERT_EQ(first.status, FT_SUCCESS);
    EXPECT_EQ(first.properties.eTag, "\"" + etag + "\"") << "the eTag text is kept as sent";
    EXPECT_EQ(first.properties.fileHref, "/Cloud/My Files/Report.docx");
    EXPECT_FALSE(first.properties.isReadOnly);
    EXPECT_EQ(first.userData.param, "/local/Report.docx");
    std::vector<JsonValue> logins = web->requests({{"route", "login"}});
    ASSERT_EQ(logins.size(), 1u);
    // The secret holds &, +, =, % and a space, which would change the value if they went into the
    // form unescaped.
    EXPECT_TRUE(logins[0]["password_ok"].asBool());
    EXPECT_EQ(logins[0]["user"].asString(), std::string("device\\") + editonline::kUid);
    std::string cookie = "JSESSIONID=" + logins[0]["session"].asString();
    EXPECT_EQ(FileTransfer::getCookie(), cookie);

    int mark = portal->mark();
    EXPECT_EQ(version("/Cloud/My Files/Report.docx").status, FT_SUCCESS);
    EXPECT_TRUE(web->requests({{"route", "login"}}, mark).empty()) << "a valid session needs no login";
    std::vector<JsonValue> session = web->requests({{"route", "session"}}, mark);
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0]["status"].asInt(), 200);
    EXPECT_EQ(session[0]["cookie"].asString(), cookie) << "only the current cookie is sent";
    std::vector<JsonValue> propfind = web->requests({{"route", "propfind"}}, mark);
    ASSERT_EQ(propfind.size(), 1u);
    EXPECT_EQ(propfind[0]["request_body"].asString(), FileVersionRetriever::PROPFIND_BODY);
    EXPECT_EQ(propfind[0]["raw_path"].asString(), "/Cloud/My%20Files/Report.docx");
}

// The cookie stays empty after each failure, so every round has to log in again. Exactly one login
// per round also shows that a refused login is not retried.
TEST_F(EditOnlineTransferTest, ALoginAnswerOtherThanSuccessFailsWithoutTheRequest) {
    web->putFile("/f.txt", "x");
    const struct {
        JsonValue::Object login;
        const char* secret;
    } cases[] = {
        {{{"body", "<val>Welcome</val>"}}, editonline::kSecret},
        {{}, "wrong secret"},
        {{{"status", 500}}, editonline::kSecret},
    };
    for (const auto& c : cases) {
        setServices(web->serverName(), editonline::kUid, c.secret);
        // An empty object puts the route back to its normal behaviour, so the wrong secret is the
        // only cause of failure in the second case.
        web->route("login", c.login);
        int mark = portal->mark();
        EXPECT_EQ(version("/f.txt").status, FT_FAILED) << c.secret;
        EXPECT_EQ(web->requests({{"route", "login"}}, mark).size(), 1u);
        EXPECT_TRUE(web->requests({{"route", "propfind"}}, mark).empty());
        EXPECT_EQ(FileTransfer::getCookie(), "");
    }
}

TEST_F(EditOnlineTransferTest, VersionCheckReadsOnlyTheExpectedPrefixes) {
    web->putFile("/ro.txt", "x", "v1", true);
    VersionResult readOnly = version("/ro.txt");
    ASSERT_EQ(readOnly.status, FT_SUCCESS);
    EXPECT_TRUE(readOnly.properties.isReadOnly);
    EXPECT_EQ(readOnly.properties.eTag, "\"v1\"");

    // The answer now uses D: where the lookup expects d:. Prefixes are compared as text, so the
    // eTag is not found although the file exists.
    web->route("propfind", {{"prefix", "D"}});
    EXPECT_EQ(version("/ro.txt").status, FT_FAILED);
    // The normal prefix comes back first, so that the next failure is due to the missing file
    // alone.
    web->route("propfind", {});
    EXPECT_EQ(version("/missing.txt").status, FT_FAILED) << "a 404 answer carries no eTag";
}

TEST_F(EditOnlineTransferTest, GetValueFromXMLByPath) {
    // In the third case the lookup enters the first b, finds no c there and does not go on to the
    // second b. An empty element is found with empty text, whereas an unclosed document or a path
    // without names is not found.
    const struct {
        const char* xml;
        const char* path;
        bool found;
        const char* text;
    } cases[] = {
        {"<a><b><c>x</c></b></a>", "/a/b/c", true, "x"},
        {"<a><b><c/></b></a>", "/a/b/c", true, ""},
        {"<a><b>1</b><b><c>2</c></b></a>", "/a/b/c", false, ""},
        {"<d:a xmlns:d='DAV:'><d:b>t</d:b></d:a>", "/d:a/d:b", true, "t"},
        {"<D:a xmlns:D='DAV:'><D:b>t</D:b></D:a>", "/d:a/d:b", false, ""},
        {"<a><b>t</b>", "/a/b", false, ""},
        {"<a>t</a>", "///", false, ""},
        {"", "/a", false, ""},
    };
    for (const auto& c : cases) {
        // Starts with a leftover value to show that a failed lookup clears the output.
        std::string out = "stale";
        EXPECT_EQ(FileVersionRetriever::getValueFromXMLByPath(c.xml, c.path, out), c.found) << c.xml;
        EXPECT_EQ(out, c.text) << c.xml;
    }
}

TEST_F(EditOnlineTransferTest, DownloadWithEveryLengthForm) {
    std::string data = TestPortal::pattern(100000);
    web->putFile("/big.bin", data);
    const struct {
        const char* length;
        bool percentages;
    } cases[] = {{"exact", true}, {"lower", true}, {"tight", true}, {"none", false}};
    for (const auto& c : cases) {
        web->route("download", {{"length", c.length}});
        std::vector<int> progress;
        // Each case has its own file, so data from an earlier round cannot satisfy a later one.
        std::string path = local(std::string("big-") + c.length);
        Outcome outcome = download("/big.bin", path, &progress);
        ASSERT_EQ(outcome.status, FT_SUCCESS) << c.length;
        EXPECT_EQ(outcome.localPath, path);
        EXPECT_EQ(mTemp.readFile(std::string("big-") + c.length), data) << c.length;
        if (c.percentages) {
            ASSERT_FALSE(progress.empty()) << c.length;
            EXPECT_EQ(progress.back(), 100) << c.length;
        } else {
            EXPECT_TRUE(progress.empty()) << "no percentage without a length";
        }
    }
}

// A connection dropped midway may come after part of the 50000 bytes has arrived, and even then no
// partial file may remain at the local path.
TEST_F(EditOnlineTransferTest, FailedDownloadsLeaveNothing) {
    web->putFile("/f.bin", TestPortal::pattern(50000));
    const struct {
        const char* href;
        JsonValue::Object behaviour;
    } cases[] = {
        {"/f.bin", {{"drop", "middle"}}},
        {"/f.bin", {{"drop", "before"}}},
        {"/f.bin", {{"status", 500}}},
        {"/gone.bin", {}},
    };
    for (const auto& c : cases) {
        web->route("download", c.behaviour);
        EXPECT_EQ(download(c.href, local("f.bin")).status, FT_FAILED) << c.href;
        EXPECT_FALSE(exists(local("f.bin"))) << c.href;
    }
}

// Opening the local path for writing would follow the link and overwrite its target. Reading
// "copy" alone would not reveal that, hence the check that "victim" still holds "keep".
TEST_F(EditOnlineTransferTest, DownloadReplacesALinkInsteadOfWritingThroughIt) {
    web->putFile("/f.txt", "portal data");
    mTemp.writeFile("victim", "keep");
    ASSERT_EQ(symlink(local("victim").c_str(), local("copy").c_str()), 0);
    ASSERT_EQ(download("/f.txt", local("copy")).status, FT_SUCCESS);
    EXPECT_EQ(mTemp.readFile("victim"), "keep");
    EXPECT_EQ(mTemp.readFile("copy"), "portal data");
}

TEST_F(EditOnlineTransferTest, UploadBodiesAreByteExact) {
    // The empty file must still produce a complete file part. The last case has content that
    // resembles boundary lines, which must not end the part early.
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"empty.txt", ""},
        {"big.bin", TestPortal::pattern(40000)},
        {"plus.txt", "before\r\n--+++++\r\n+++++--after"},
    };
    for (const auto& c : cases) {
        mTemp.writeFile(c.name, c.data);
        std::string href = std::string("/Cloud/My Files/") + c.name;
        int mark = portal->mark();
        ASSERT_EQ(upload(local(c.name), href, "uid-7").status, FT_SUCCESS) << c.name;
        std::vector<JsonValue> uploads = web->requests({{"route", "upload"}}, mark);
        ASSERT_EQ(uploads.size(), 1u);
        const JsonValue& entry = uploads[0];
        EXPECT_TRUE(entry["chunked"].asBool());
        EXPECT_EQ(entry["folder"].asString(), "uid-7;");
        std::string contentType = entry["headers"]["content-type"].asString();
        const std::string prefix = "multipart/form-data;boundary=";
        // rfind with position 0 matches only at the start, so this is a prefix test.
        ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
        std::string boundary = contentType.substr(prefix.size());
        EXPECT_EQ(boundary.rfind("+++++", 0), 0u);
        EXPECT_GT(boundary.size(), 5u) << "a boundary of its own per upload";
        auto field = [&](const std::string& name, const std::string& value) {
            return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
                   "\r\n";
        };
        // The expected body is four text fields, then the file part, then the closing delimiter
        // with no line break after it. "Filename" appears twice, first as a field and then with
        // the content. The fullpath keeps its space, as in "/Cloud/My Files/plus.txt", since it is
        // form data and not a request path.
        std::string expected = field("name", c.name) +
                               field("fullpath", "https://" + web->serverName() + href) +
                               field("portalName", web->serverName()) + field("Filename", c.name) + "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"Filename\"; filename=\"" + c.name +
                               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + c.data + "\r\n--" + boundary +
                               "--";
        EXPECT_EQ(StringUtils::base64Decode(entry["body_b64"].asString()), expected) << c.name;
        PortalWebApp::File stored = web->file(href);
        EXPECT_TRUE(stored.exists);
        EXPECT_EQ(stored.data, c.data);
    }
}

TEST_F(EditOnlineTransferTest, UploadAnswersDecideTheStatus) {
    mTemp.writeFile("f.txt", "data");
    // The status depends on the answer's content as well as on HTTP: rc 3 is told apart from other
    // failures, and a body that cannot be read as a document fails too.
    const struct {
        JsonValue::Object behaviour;
        FileTransferStatus status;
    } cases[] = {
        {{{"rc", 3}}, FT_PERMISSION_DENIED},
        {{{"rc", 1}}, FT_FAILED},
        {{{"body", "not a document"}}, FT_FAILED},
        {{{"status", 500}}, FT_FAILED},
        {{}, FT_SUCCESS},
    };
    for (const auto& c : cases) {
        web->route("upload", c.behaviour);
        EXPECT_EQ(upload(local("f.txt"), "/f.txt", "u").status, c.status);
    }
    // The last case left the route at its normal behaviour, so only the missing local file can
    // cause this failure.
    EXPECT_EQ(upload(local("no-such-file"), "/f.txt", "u").status, FT_FAILED);
}

// The link's target is an existing regular file, so the link itself is the reason for the refusal.
TEST_F(EditOnlineTransferTest, UploadRefusesALinkAndSendsNothing) {
    mTemp.writeFile("secret", "root only");
    ASSERT_EQ(symlink(local("secret").c_str(), local("link").c_str()), 0);
    int mark = portal->mark();
    EXPECT_EQ(upload(local("link"), "/f.txt", "u").status, FT_FAILED);
    EXPECT_TRUE(web->requests({{"route", "upload"}}, mark).empty());
}

TEST_F(EditOnlineTransferTest, AnUntrustedCertificateGetsNoLogin) {
    // Replaces the authority set up by the fixture before any transfer runs. TearDown unsets the
    // variable, so nothing has to be restored here.
    setenv("SSL_CERT_FILE", portal->certificates().crt("ca2").c_str(), 1);
    web->putFile("/f.txt", "x");
    EXPECT_EQ(version("/f.txt").status, FT_FAILED);
    EXPECT_TRUE(web->requests({{"route", "login"}}).empty());
    EXPECT_TRUE(web->requests().empty()) << "no request passes an unverified peer";
}

TEST_F(EditOnlineTransferTest, IncompleteSettingsFailWithoutARequest) {
    // Only the device UID is empty; the server and secret are valid. The transfer must fail before
    // it contacts the portal, so the whole log is checked and not just one route.
    setServices(web->serverName(), "", editonline::kSecret);
    EXPECT_EQ(version("/f.txt").status, FT_FAILED);
    EXPECT_TRUE(web->requests().empty());
}

TEST_F(EditOnlineTransferTest, AbortBeforeTheStartReportsAbortedOnTheCaller) {
    Report<Outcome> report;
    auto* task = new Downloader("/f.txt", local("f.txt"), [&](const std::string& p, FileTransferStatus s) {
        report.set({p, s});
    });
    task->abort(false);
    // The count is read without waiting: abort(false) has to run the callback before it returns,
    // as the task was never started and has no thread to report from.
    EXPECT_EQ(report.count(), 1);
    EXPECT_EQ(report.wait().status, FT_ABORTED);

    // Shares the first task's report, so a callback from this one would raise the count to 2.
    auto* silent = new Downloader("/f.txt", local("f.txt"), [&](const std::string& p, FileTransferStatus s) {
        report.set({p, s});
    });
    silent->abort(true);
    EXPECT_EQ(report.count(), 1) << "no report when asked for none";
    EXPECT_TRUE(web->requests().empty());
}
