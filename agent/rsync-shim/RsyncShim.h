#pragma once
// The program "rsync.zovra": runs the system's rsync with the rewritten
// arguments (RsyncShimArgs), passes signals on to it, turns its output into
// message-pipe lines "rsync-<own pid> ..." when "--nas-progress" is given,
// and exits with rsync's code or the backup server's answer code
// (RsyncOutputParser). "rsyncs://" links run through rsync-ssl with openssl,
// trusting the system store and the NAS authority of the paths table.
#include <string>
#include <vector>

class RsyncShim {
public:
    // argv without the program's name; answers the exit code.
    static int run(const std::vector<std::string>& argv);
};
