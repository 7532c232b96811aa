// The request bodies, each against its exact text.
#include "cli/CTrayIconXml.h"
#include "cli/FormatXml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes one attribute with a plain value. Nothing is escaped here, so expected texts spell out
// their entities, as in \"R&amp;D\" for the input \"R&D\".
std::string a(const std::string& id, const std::string& value) {
    return "<att id=\"" + id + "\"><val>" + value + "</val></att>";
}
// A command written by the text builders: the param object has no class.
std::string textCmd(const std::string& name, const std::string& params = "") {
    // An empty parameter list still leaves the pair <obj></obj>, the form the text builders write;
    // dataCmd expects a self-closed object in that place.
    return "<obj>" + a("type", "user-defined") + a("name", name) + "<att id=\"param\"><obj>" + params +
           "</obj></att></obj>";
}
// A command assembled from data sets: the param object has its class.
std::string dataCmd(const std::string& name, const std::string& cls, const std::string& params = "") {
    // A data set object without entries is written as one self-closed tag, with a space before the
    // slash. The comparison is by exact text, so both forms are needed.
    std::string param = params.empty() ? "<obj class=\"" + cls + "\" />" : "<obj class=\"" + cls + "\">" + params + "</obj>";
    return "<obj>" + a("type", "user-defined") + a("name", name) + "<att id=\"param\">" + param + "</att></obj>";
}
// For builders that return a DataSet and not a finished string. The one pair of flags used here
// keeps their texts comparable with those of dataCmd.
std::string xml(const DataSet& data) { return DataSet::toXML(data, false, false); }
// Reads the entries as UTF-8. An empty initializer list gives an empty QStringList, which some
// builders treat as a case of its own.
QStringList list(std::initializer_list<const char*> entries) {
    QStringList out;
    for (const char* entry : entries) out << QString::fromUtf8(entry);
    return out;
}

TEST(FormatXmlTest, StatusReportIsTheFixed99ByteText) {
    const std::string text = FormatXml::formatStatusReport();
    EXPECT_EQ("<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>statusReport</val></att></obj>",
              text);
    // Pins the length apart from the text, so a change made to both the builder and the literal
    // above still fails here. The update command has the same name but adds an empty param object,
    // 33 characters more.
    EXPECT_EQ(99u, text.size());
    EXPECT_EQ("<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>statusReport</val></att>"
              "<att id=\"param\"><obj></obj></att></obj>",
              FormatXml::formatUpdateCmd());
}

// Compares whole strings, so the order of attributes counts as much as their values. Command names
// and parameter values are both escaped: \"a<b&c\" must arrive as \"a&lt;b&amp;c\".
TEST(FormatXmlTest, TextBuilders) {
    // The createFolderAndSave rows follow the encryption mode. A recoverable key drops the
    // passphrase even though one is passed, a secret key sends it as sharedSecret, and the value
    // 2, cast from outside the two named modes, gives an empty param object.
    struct {
        std::string built;
        // An empty session id is written as an empty value and not left out. The schedule query is
        // spelled out by hand because its type is db and its param holds a list, which textCmd
        // cannot express.
        std::string expected;
    } cases[] = {
        {FormatXml::formatUpdateCmd(), textCmd("statusReport")},
        {FormatXml::formatStartStopBackupCmd("startBackup"), textCmd("startBackup")},
        {FormatXml::formatStartStopBackupCmd("a<b&c"), textCmd("a&lt;b&amp;c")},
        {FormatXml::formatLogout(), textCmd("dettachServer")},
        {FormatXml::formatLoginSSOCmd("srv", "R&D"),
         textCmd("attachServer", a("server", "srv") + a("realm", "R&amp;D") + a("useUserCredentials", "true"))},
        {FormatXml::formatConnectNowCmd(), textCmd("connectServer")},
        {FormatXml::formatAttachFolderCmd("s<1"), textCmd("attachFolderAndSave", a("sharedSecret", "s&lt;1"))},
        {FormatXml::formatGenSession(true, "sid"),
         textCmd("genGUISession", a("existingSession", "sid") + a("autoLogout", "true"))},
        {FormatXml::formatGenSession(false, ""),
         textCmd("genGUISession", a("existingSession", "") + a("autoLogout", "false"))},
        {FormatXml::formatCreateFolderCmd(eRecoverableKeyEncryption, "pass"),
         textCmd("createFolderAndSave", a("encryptionMode", "RecoverableKeyEncryption"))},
        {FormatXml::formatCreateFolderCmd(eSecretKeyEncryption, "pass"),
         textCmd("createFolderAndSave", a("encryptionMode", "SecretKeyEncryption") + a("sharedSecret", "pass"))},
        {FormatXml::formatCreateFolderCmd(static_cast<E_FolderType>(2), "pass"), textCmd("createFolderAndSave")},
        {FormatXml::formatSuspendBackupCmd("true"), textCmd("suspendBackup", a("suspend", "true"))},
        {FormatXml::formatStartupInfoCmd(), textCmd("getStartupInfo")},
        {FormatXml::formatGetFoldersForRefreshCmd(), textCmd("getUpdatedFolders")},
        {FormatXml::formatGetScheduleInfo(),
         "<obj>" + a("type", "db") + a("name", "get-multi") +
             "<att id=\"param\"><list><val>/config/cloudbackup</val><val>/config/template</val></list>"
             "</att></obj>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.built);
}

// Shows what the writer leaves to its caller: ids go in as they are, while values are escaped. An
// id holding markup characters would therefore break the document.
TEST(FormatXmlTest, AttributeIdsAreCopiedUnescaped) {
    CTrayIconXml writer;
    // Starting opens the outer object and writes its type. Nothing closes that object by itself,
    // so the test adds the end tag.
    writer.StartNewDbDefinedXml();
    writer.AddNewAtt("a<b&", "x<y&z>\"'");
    writer.AddMarkup("</obj>");
    EXPECT_EQ("<obj>" + a("type", "db") + "<att id=\"a<b&\"><val>x&lt;y&amp;z&gt;&quot;&apos;</val></att></obj>",
              writer.GetXml());
    // A new start clears what was there.
    writer.StartNewUserDefinedXml();
    // Adds just the name attribute. The expected text has no </obj>, since the writer returns what
    // has been added so far, finished or not.
    writer.GetGetMultiCmd();
    EXPECT_EQ("<obj>" + a("type", "user-defined") + a("name", "get-multi"), writer.GetXml());
}

TEST(FormatXmlTest, DataSetBuilders) {
    // The two bytes c3 a9 are one accented letter in UTF-8. They must pass through unchanged,
    // while & and < and > in the same path become entities.
    const QString cafe = QString::fromUtf8("/Users/Caf\xc3\xa9 & <x>");
    // Several rows pin when an attribute is left out. An empty user name leaves an empty param
    // object, and a web sign-on check without trust omits trustCertificate instead of sending
    // false. An empty file list, by contrast, stays in the text as <list />.
    struct {
        // The cloud sync rows depend on the exact spelling of the command. \"addToCloudSync\"
        // sends merge and isCaching, plus the name if it is not empty; \"AddToCloudSync\" with a
        // capital A is handled like removeFromCloudSync and sends the path alone, whatever the
        // other arguments say.
        std::string built;
        // The log level rows depend on the number of entries: none gives no attribute, one gives a
        // single level, and two give a list called levels. One entry is thus never sent as a list
        // of length one.
        std::string expected;
    } cases[] = {
        {FormatXml::formatAnnounceCmd("bob"),
         dataCmd("createServiceForUser", "createServiceForUserParam", a("userName", "bob"))},
        {FormatXml::formatAnnounceCmd(""), dataCmd("createServiceForUser", "createServiceForUserParam")},
        {FormatXml::formatGetQuotaData(), dataCmd("getFolderData", "getFolderDataParam", a("isCloudFolder", "false"))},
        {xml(FormatXml::formatGetFileStatus(cafe)),
         dataCmd("getFileStatus", "FileStatusParams", a("path", "/Users/Caf\xc3\xa9 &amp; &lt;x&gt;"))},
        {xml(FormatXml::formatGetFileSynced("/a", true)),
         dataCmd("getFileSynced", "FileStatusParams", a("path", "/a") + a("isDirectory", "true"))},
        {FormatXml::formatAddRemoveToBackup(list({"/f1", "/f2"}), list({"/d"}), true),
         dataCmd("add", "BackupListUpdateParams",
                 "<att id=\"files\"><list><val>/f1</val><val>/f2</val></list></att>"
                 "<att id=\"folders\"><list><val>/d</val></list></att>")},
        {FormatXml::formatAddRemoveToBackup({}, list({"/d"}), false),
         dataCmd("exclude", "BackupListUpdateParams",
                 "<att id=\"files\"><list /></att><att id=\"folders\"><list><val>/d</val></list></att>")},
        {FormatXml::formatCloudSyncCommand("addToCloudSync", "/p", true, "n", false),
         dataCmd("addToCloudSync", "AddToCloudSyncParams",
                 a("path", "/p") + a("merge", "true") + a("isCaching", "false") + a("name", "n"))},
        {FormatXml::formatCloudSyncCommand("addToCloudSync", "/p", false, "", true),
         dataCmd("addToCloudSync", "AddToCloudSyncParams",
                 a("path", "/p") + a("merge", "false") + a("isCaching", "true"))},
        {FormatXml::formatCloudSyncCommand("AddToCloudSync", "/p", true, "n", true),
         dataCmd("AddToCloudSync", "CloudSyncParams", a("path", "/p"))},
        {FormatXml::formatCloudSyncCommand("removeFromCloudSync", "/p", true, "n", true),
         dataCmd("removeFromCloudSync", "CloudSyncParams", a("path", "/p"))},
        {FormatXml::formatStopSyncFolderCommand("f-1"),
         dataCmd("stopSyncingFolder", "SyncedFolderParams", a("folderID", "f-1"))},
        {FormatXml::formatWriteToLog("a&b"), dataCmd("writeToLog", "writeToLogParams", a("details", "a&amp;b"))},
        {xml(FormatXml::formatIsWebSso("srv", true)),
         dataCmd("isWebSsoEnabled", "IsWebSsoEnabledParam", a("server", "srv") + a("trustCertificate", "true"))},
        {xml(FormatXml::formatIsWebSso("srv", false)),
         dataCmd("isWebSsoEnabled", "IsWebSsoEnabledParam", a("server", "srv"))},
        {xml(FormatXml::formatIsPassphraseValid("pp")),
         dataCmd("isPassphraseValid", "isPassphraseValidParams", a("sharedSecret", "pp"))},
        {xml(FormatXml::formatGetKerberosTicket("s", "r")),
         dataCmd("getKerbTicket", "GetKerbTicketParam", a("serverName", "s") + a("realm", "r"))},
        {xml(FormatXml::formatSetLogLevel({})), dataCmd("debug", "DebugParams")},
        {xml(FormatXml::formatSetLogLevel(list({"3"}))), dataCmd("debug", "DebugParams", a("level", "3"))},
        {xml(FormatXml::formatSetLogLevel(list({"aapi", "db"}))),
         dataCmd("debug", "DebugParams", "<att id=\"levels\"><list><val>aapi</val><val>db</val></list></att>")},
        {xml(FormatXml::formatMethodWithNoParams("getLevel")),
         "<obj>" + a("type", "user-defined") + a("name", "getLevel") + "</obj>"},
        {FormatXml::formatGuiAccessLocalHostOnly(true), "<val>true</val>"},
        {FormatXml::formatGuiAccessLocalHostOnly(false), "<val>false</val>"},
        {FormatXml::formatCloudSyncSetSuspend(true), "<val>disabled</val>"},
        {FormatXml::formatCloudSyncSetSuspend(false), "<val>enabled</val>"},
    };
    // The suspend switch reads the other way round: true has to give \"disabled\", since the value
    // names the state of syncing and not that of the suspension.
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.built);
}

// Each row passes empty strings for what it does not use, and the expected params show that those
// attributes are left out. getReplacementCandidates is the exception: it comes first in each row,
// even when false.
TEST(FormatXmlTest, LoginRequest) {
    struct {
        const char* server;
        const char* user;
        const char* password;
        // Split at the @ sign. \"srv@realm\" gives both parts, \"srv\" gives an empty realm that
        // is still written, and \"a@b@c\" gives server a and realm b and drops the c. A filled
        // value also adds useUserCredentials.
        const char* serverAtRealm;
        const char* code;
        bool candidates;
        const char* device;
        // Written as trustCertificate when true and left out when false, as the rows with false
        // show.
        bool trust;
        // The order matters here too. With a realm form the server stands after useUserCredentials
        // and not in its usual place before the user name, and \"portal\" is gone.
        std::string params;
    } cases[] = {
        {"", "", "", "", "ACT-1", false, "", false, a("getReplacementCandidates", "false") + a("activationCode", "ACT-1")},
        {"portal", "", "", "", "ACT-1", true, "", false,
         a("getReplacementCandidates", "true") + a("server", "portal") + a("activationCode", "ACT-1")},
        {"portal", "u", "p&w", "", "", false, "dev", true,
         a("getReplacementCandidates", "false") + a("server", "portal") + a("username", "u") + a("password", "p&amp;w") +
             a("trustCertificate", "true") + a("deviceToReplace", "dev")},
        // The realm form replaces the server given before.
        {"portal", "u", "", "srv@realm", "", false, "", false,
         a("getReplacementCandidates", "false") + a("username", "u") + a("useUserCredentials", "true") +
             a("server", "srv") + a("realm", "realm")},
        {"", "", "", "srv", "", false, "", false,
         a("getReplacementCandidates", "false") + a("useUserCredentials", "true") + a("server", "srv") +
             a("realm", "")},
        {"", "", "", "a@b@c", "", false, "", false,
         a("getReplacementCandidates", "false") + a("useUserCredentials", "true") + a("server", "a") + a("realm", "b")},
    };
    for (const auto& c : cases) {
        DataSet built = FormatXml::formatLoginRequest(c.server, c.user, c.password, c.serverAtRealm, c.code,
                                                      c.candidates, c.device, c.trust);
        EXPECT_EQ(dataCmd("attachServer", "AttachParams", c.params), xml(built)) << c.serverAtRealm;
    }
}

// The builder has a side effect: it writes into the entry it is given, so the test looks at the
// caller's object as well as at the built command.
TEST(FormatXmlTest, StartSyncFolderMarksTheCallersEntry) {
    DataSet entry(DataSet::OBJ, "SyncedFolder");
    entry.set("folderID", DataSet("f-1"));
    DataSet built = FormatXml::formatStartSyncFolderCommand(entry, true, false, "/home/u/Sync");
    // Both additions come from the path argument: the folder itself, and isDefaultPath as false
    // because a folder was named.
    const std::string marked = a("folderID", "f-1") + a("localFolder", "/home/u/Sync") + a("isDefaultPath", "false");
    EXPECT_EQ("<obj class=\"SyncedFolder\">" + marked + "</obj>", xml(entry));
    // The marked entry is embedded with its own class, and the two flags follow it: true becomes
    // merge and false becomes overrideExisting.
    EXPECT_EQ(dataCmd("startSyncingFolder", "StartSyncingFolderParams",
                      "<att id=\"folderEntry\"><obj class=\"SyncedFolder\">" + marked + "</obj></att>" +
                          a("merge", "true") + a("overrideExisting", "false")),
              xml(built));

    // With an empty path there is nothing to mark. The returned command is ignored on purpose,
    // since this part is about the entry keeping its single attribute.
    DataSet untouched(DataSet::OBJ);
    untouched.set("folderID", DataSet("f-2"));
    FormatXml::formatStartSyncFolderCommand(untouched, false, true, "");
    EXPECT_EQ("<obj>" + a("folderID", "f-2") + "</obj>", xml(untouched));
}

}  // namespace
