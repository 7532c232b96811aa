/*
 * Turns the agent's codes into user text, converts local paths and recovers the Unicode form of
 * command-line arguments. Two function-local statics hold the shared state: the code dictionary,
 * built on first use and constant afterwards, and the argument register, which one call of
 * findUnicode fills and later calls search. Until it is filled, findUnicode falls back to the
 * local encoding, so the recording call belongs before the first lookup.
 */
#include "cli/Utilities.h"

#include <QFileInfo>
#include <QMap>

#include <cstdio>
#include <cstring>

namespace {

// The codes whose text is the code itself, then those with a text of their own.
const char* const kPlainCodes[] = {"Configuring", "Attaching", "Attached", "WrongPassword",
                                   "Failed",      "Unsubscribed", "Connected"};

// Keys differ by case: "OK" gives "Finished Successfully" but "Ok" gives "OK". Codes may share a
// text, as InitializingConnection and ConnectingFolders do, so a text can't be mapped back to its
// code.
const char* const kCodeTexts[][2] = {
    {"OK", "Finished Successfully"},
    {"Ok", "OK"},
    {"InternalServerError", "Internal Server Error"},
    {"PermissionDenied", "Permission denied"},
    {"FolderAlreadyExists", "Folder already exists on cloud"},
    {"FolderAlreadyExistsAndSynced", "Folder already exists and synced"},
    {"MultiFoldersNotSupported", "Multi folders not supported"},
    {"LocalFolderAlreadySynced", "Local folder already synced"},
    {"connectOK", "Connect OK"},
    {"connectFailure", "Connect Failure"},
    {"AttachOK", "Attach OK"},
    {"AttachFailure", "Attach Failure"},
    {"LoginOK", "Login OK"},
    {"LoginFailure", "Login failure"},
    {"GetReplacementCandidatesOK", "Get replacement candidates OK"},
    {"GetReplacementCandidatesFailure", "Get replacement candidates Failure"},
    {"UntrustedCert", "Untrusted certificate"},
    {"UntrustedCertSelfSigned", "The certificate is self-signed"},
    {"UntrustedCertExpired", "The certificate is expired"},
    {"UntrustedCertDNS", "DNS name does not match the host name"},
    {"UntrustedCA",
     "The security certificate presented by this server was not issued by a trusted certificate authority"},
    {"NoFolder", "No folders were selected"},
    {"GetFoldersList", "Get folders list"},
    {"Off", "Suspended"},
    {"NotInitialized", "Not Initialized"},
    {"InitializingConnection", "Connecting..."},
    {"ClocksOutOfSync", "Synchronization Error: Clocks are out of sync"},
    {"ConnectionFailed", "Connection Failed"},
    {"InvalidConfiguration", "Invalid Configuration"},
    {"DisconnectedPortal", "Not connected to the portal"},
    {"ServiceUnavailable", "Service is temporarily unavailable"},
    {"ConnectingFolders", "Connecting..."},
    {"InternalError", "Internal Sync Error"},
    {"VolumeUnavailable", "Sync Error: The local volume is unavailable"},
    {"Synced", "All synced"},
    {"Syncing", "Syncing..."},
    {"OutOfQuota", "Out Of Quota"},
    {"RejectedByPolicy", "Some files were rejected by Cumulo policy"},
    {"FailedFilesInReadOnlyFolder", "Read Only Folder: Local changes could not be synced"},
    {"Scanning", "Scanning..."},
    {"ShouldSupportWinNtAcl", "Windows ACL enabled folder cannot be synchronized to this device"},
    {"PermanentError", "Error"},
    {"TransientError", "Permission denied"},
    {"Warning", "Finished with warnings"},
    {"NotCompleted", "Operation not completed"},
};

const QMap<QString, QString>& dictionary() {
    static const QMap<QString, QString> codes = [] {
        QMap<QString, QString> map;
        for (const char* code : kPlainCodes) map.insert(QString::fromUtf8(code), QString::fromUtf8(code));
        // insert replaces an equal key, so a code present in both tables would take its text from
        // this one.
        for (const auto& entry : kCodeTexts) map.insert(QString::fromUtf8(entry[0]), QString::fromUtf8(entry[1]));
        return map;
    }();
    return codes;
}

// argv is kept as a pointer, so the array must stay alive and in the same order as long as
// arguments are looked up; decoded is a copy.
struct ArgumentRegister {
    QStringList decoded;
    int argc = 0;
    char** argv = nullptr;
    bool recorded = false;
};

ArgumentRegister& arguments() {
    static ArgumentRegister record;
    return record;
}

}  // namespace

// An unknown code gives an empty QString, and so would an entry with an empty text; both return rc
// itself. An empty rc comes back empty, so a caller that needs a message for it must supply one.
std::string Utilities::translateRC(const std::string& rc) {
    const QString text = dictionary().value(QString::fromUtf8(rc.data(), static_cast<int>(rc.size())));
    return text.isEmpty() ? rc : text.toUtf8().toStdString();
}

bool Utilities::isPathToDir(const QString& path) {
    QFileInfo info(path);
    return info.exists() && info.isDir();
}

QString Utilities::pathToCanonical(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

QString Utilities::pathToAbsolute(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

QString Utilities::pathToCleanForm(const QString& path) {
    // Without this check an empty path would turn into "/". A path that already starts with a
    // slash gets a second one, which the replace reduces: "/srv/docs" becomes "//srv/docs" and
    // then "/srv/docs" again.
    if (path.isEmpty()) return path;
    QString clean = path;
    clean.remove(QLatin1Char(':'));
    clean.prepend(QLatin1Char('/'));
    clean.replace(QLatin1String("//"), QLatin1String("/"));
    return clean;
}

void Utilities::printAsUTF8(const QString& text, FILE* out) {
    const QByteArray bytes = text.toUtf8();
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out);
}

QString Utilities::findUnicode(const char* raw, int argc, char** argv, QStringList* decoded) {
    ArgumentRegister& record = arguments();
    if (decoded) {
        record.decoded = *decoded;
        record.argc = argc;
        record.argv = argv;
        record.recorded = true;
        return QString();
    }
    // Raw and decoded arguments are paired by index, so the register is used only when both have
    // the same length. A whole argument must match: when argv holds "--name=Docs", a search for
    // "Docs" does not match it and can end in the local decoding below.
    if (record.recorded && record.argv && record.decoded.size() == record.argc && record.argc > 0) {
        for (int i = 0; i < record.argc; ++i)
            if (record.argv[i] && strcmp(record.argv[i], raw) == 0) return record.decoded.at(i);
    }
    return QString::fromLocal8Bit(raw);
}
