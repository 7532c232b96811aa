#pragma once
// How the clients decode command-line arguments and file names. Qt follows
// the locale, so under LC_ALL=C a UTF-8 name would be misread and encoded
// anew; the clients read and write them as UTF-8 on every platform, so a
// path's bytes reach a request unchanged. Called once at start-up, before
// QCoreApplication decodes the arguments.
void useUtf8ForLocalNames();
