/*
 * Checks how RsyncShimArgs turns the agent's command line into one for the stock rsync, without
 * starting a process. A table of argument lists runs through one parameterised test that compares
 * stockArgs() as a whole, so order and count matter as well as content. Separate tests cover the
 * link and progress flags, the list of dropped options, the pair of rules file paths and the
 * conversion of the rules' text.
 */
#include "agent/rsync-shim/RsyncShimArgs.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

struct Case {
    const char* name;
    Args given;
    Args stock;
};

const Case kCases[] = {
    {"dropped options", {"--zovra-extensions", "--no-inc-stats", "--max-name-len=255", "--ignore-times-from=0M", "-r"},
     {"-r"}},
    {"password never passed on", {"--auth-password=secret", "--links"}, {"--links"}},
    {"in place from zero", {"--inplace-from=0M"}, {"--inplace"}},
    {"other in-place thresholds dropped", {"--inplace-from=20M", "-t"}, {"-t"}},
    {"trash keeps deleted and replaced versions",
     {"--backup-only-del", "--backup-dir=.Trash", "-f", "P /.Trash/***"},
     {"--backup", "--backup-dir=.Trash", "-f", "P /.Trash/***"}},
    {"application rules merged", {"--filters-from=/run/AppRules.txt"}, {"--filter=merge /run/AppRules.txt.stock"}},
    {"progress for the pipe", {"-qrtO", "--progress", "--nas-progress", "src/"},
     {"-rtO", "--info=progress2,stats2", "--out-format=%i %l %n", "src/"}},
    {"quiet kept without the pipe", {"-qrtO", "--progress"}, {"-qrtO", "--progress"}},
    {"TLS protocol word", {"src/", "rsyncs://u@nas:874/share/dir"}, {"src/", "rsync://u@nas:874/share/dir"}},
    {"plain protocol word", {"src/", "rsync://u@nas/share/dir"}, {"src/", "rsync://u@nas/share/dir"}},
};

class RsyncShimArgsCases : public ::testing::TestWithParam<Case> {};

TEST_P(RsyncShimArgsCases, Translates) {
    RsyncShimArgs args(GetParam().given);
    EXPECT_EQ(GetParam().stock, args.stockArgs());
}

INSTANTIATE_TEST_SUITE_P(Table, RsyncShimArgsCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "in place from zero" becomes "in_place_from_zero". Two
                             // names must not become equal this way, since test names in a suite
                             // have to be unique.
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(RsyncShimArgsTest, KnowsWhichLinkAndProgressItRuns) {
    RsyncShimArgs secure({"--nas-progress", "a/", "rsyncs://u@h/s/d"});
    EXPECT_TRUE(secure.secure());
    EXPECT_TRUE(secure.nasProgress());
    RsyncShimArgs plain({"a/", "rsync://u@h/s/d"});
    EXPECT_FALSE(plain.secure());
    EXPECT_FALSE(plain.nasProgress());
}

TEST(RsyncShimArgsTest, TracesDroppedOptionsWithoutThePassword) {
    RsyncShimArgs args({"--auth-password=hunter2", "--inplace-from=5M"});
    // The password option still shows up in the trace with its value cut, while the threshold is
    // listed in full.
    EXPECT_EQ((Args{"--auth-password=...", "--inplace-from=5M"}), args.dropped());
}

TEST(RsyncShimArgsTest, ApplicationRulesFilePairsGivenAndMerged) {
    RsyncShimArgs args({"--filters-from=/run/zovra/AppRules.txt"});
    ASSERT_EQ(1u, args.rulesFiles().size());
    EXPECT_EQ("/run/zovra/AppRules.txt", args.rulesFiles()[0].given);
    EXPECT_EQ("/run/zovra/AppRules.txt.stock", args.rulesFiles()[0].merged);
}

TEST(RsyncShimArgsTest, ApplicationRulesLoseTheModifiersOnly) {
    // Only the modifiers at the start of a rule go. The third line has the same letters inside its
    // path and must come out unchanged.
    EXPECT_EQ("+ /Users/bob/Mail/***\n- /tmp/***\n+ /x+tz y\n",
              RsyncShimArgs::convertAppRules("+tz /Users/bob/Mail/***\n- /tmp/***\n+ /x+tz y\n"));
    // Input without a final newline must not gain one.
    EXPECT_EQ("+ /last", RsyncShimArgs::convertAppRules("+tz /last"));
    EXPECT_EQ("", RsyncShimArgs::convertAppRules(""));
}

}  // namespace
