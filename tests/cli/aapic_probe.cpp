// A client-only program for the tests that need a process of their own:
//   aapic_probe exchange PATH      one GET through BackupConn; prints
//                                  "rc=<result> last=<GetLastError>"
//   aapic_probe unicode ARG...     decodes the arguments as zovractl does;
//                                  prints the UTF-8 bytes findUnicode gives
//                                  for the first one, in hex
#include "cli/BackupConn.h"
#include "cli/ClientLocale.h"
#include "cli/Utilities.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "exchange") == 0) {
        BackupConn conn;
        std::string answer;
        int rc = conn.SendToBackService("", argv[2], 0, &answer);
        printf("rc=%d last=%d\n", rc, conn.GetLastError());
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "unicode") == 0) {
        useUtf8ForLocalNames();
        QCoreApplication app(argc, argv);
        QStringList decoded = QCoreApplication::arguments();
        Utilities::findUnicode(nullptr, argc, argv, &decoded);
        const QByteArray bytes = Utilities::findUnicode(argv[2]).toUtf8();
        for (char c : bytes) printf("%02x", static_cast<unsigned char>(c));
        printf("\n");
        return 0;
    }
    fprintf(stderr, "usage: %s exchange PATH | unicode ARG...\n", argv[0]);
    return 2;
}
