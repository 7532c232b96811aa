#pragma once
// The argument vector the agent hands to "rsync.zovra", rewritten for the
// system's rsync, which lacks the agent's own options: progress for the
// message pipe, dropped options, the trash and in-place forms, the
// application rules with their "+tz " modifiers and the TLS protocol word.
// The password is never taken from the command line (every user can read
// it there): the system's rsync reads RSYNC_PASSWORD from the environment.
#include <string>
#include <vector>

class RsyncShimArgs {
public:
    // argv without the program's name.
    explicit RsyncShimArgs(const std::vector<std::string>& argv);

    // The options and operands for the system's rsync, in order.
    const std::vector<std::string>& stockArgs() const { return mStockArgs; }
    // "--nas-progress" was given: progress goes to the message pipe.
    bool nasProgress() const { return mNasProgress; }
    // An operand used "rsyncs://": the link runs through rsync-ssl.
    bool secure() const { return mSecure; }
    // Application rule files to rewrite: each given file and the merge file
    // named in stockArgs() that must hold its rewritten text.
    struct RulesFile {
        std::string given;
        std::string merged;
    };
    const std::vector<RulesFile>& rulesFiles() const { return mRulesFiles; }
    // Options that were left out, for the trace.
    const std::vector<std::string>& dropped() const { return mDropped; }

    // The text of an application rules file for the system's rsync: "+tz "
    // (modifiers it does not know) becomes "+ ".
    static std::string convertAppRules(const std::string& text);

private:
    void translate(const std::string& arg);

    std::vector<std::string> mStockArgs;
    std::vector<RulesFile> mRulesFiles;
    std::vector<std::string> mDropped;
    bool mNasProgress = false;
    bool mSecure = false;
};
