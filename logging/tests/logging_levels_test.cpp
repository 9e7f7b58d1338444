/*
 * Checks which statement levels each module may write, with the level table filled by the setters
 * or from ini text. The rule behind the expected values is that a statement passes if its module's
 * level is not 0 and the statement's level is not above it; a module without an entry uses the
 * default level. Most checks go through HasLevel, and others compare it with a kept LevelCache and
 * with LOG_LINE, which must agree. The table belongs to the whole process, so both fixtures reset
 * it before and after each test.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "logging/Logging.h"

#include "ExtraBoostFilesystem/tests/ebf_test_support.h"

namespace {

// LOG_LINE is given no module, and the tests below expect its answer to match HasLevel for this
// one.
const char* const MODULE = "Syncer";

// One question to HasLevel and the answer expected.
struct Probe {
    const char* module;
    Logging::Level level;
    bool written;
};

void ExpectProbes(const std::vector<Probe>& probes, const std::string& context) {
    for (const Probe& probe : probes) {
        EXPECT_EQ(Logging::HasLevel(probe.module, probe.level), probe.written)
            << context << ": " << probe.module << " at " << probe.level;
    }
}

class LogLevels : public ::testing::Test {
  protected:
    void SetUp() override { Logging::ResetAllLevels(); }
    void TearDown() override { Logging::ResetAllLevels(); }
};

// Level 0 passes as well, since 0 is not above the default of 1.
TEST_F(LogLevels, BuiltInDefaultWritesLevelOneOnly) {
    ExpectProbes({{"Main", 0, true},
                  {"Main", 1, true},
                  {"Syncer", 2, false},
                  {"Syncer", 10, false},
                  {"AnyName", 1, true}},
                 "default");
}

TEST_F(LogLevels, ModuleEntryOverridesDefault) {
    struct Case {
        const char* name;
        Logging::Level defaultLevel;
        Logging::Level syncerLevel;
        std::vector<Probe> probes;
    };
    // The largest unsigned level, so no statement level lies above it.
    Logging::Level const kAll = std::numeric_limits<Logging::Level>::max();
    // A level of 0 silences a module completely: even a statement at level 0 is refused, although
    // 0 <= 0 holds. In the first row Syncer still writes at 20, because its entry is used instead
    // of the silent default.
    std::vector<Case> const cases = {
        {"silent default", 0, 20, {{"Main", 1, false}, {"Main", 0, false}, {"Syncer", 20, true}}},
        {"silent module", 1, 0, {{"Syncer", 1, false}, {"Syncer", 0, false}, {"Main", 1, true}}},
        {"detail 20",
         1,
         20,
         {{"Syncer", 1, true}, {"Syncer", 10, true}, {"Syncer", 20, true}, {"Syncer", 21, false}}},
        {"detail 5", 1, 5, {{"Syncer", 1, true}, {"Syncer", 10, false}}},
        {"all", 1, kAll, {{"Syncer", kAll, true}, {"Main", 2, false}}},
    };
    for (const Case& c : cases) {
        Logging::ResetAllLevels();
        Logging::SetDefaultLevel(c.defaultLevel);
        Logging::SetLevel("Syncer", c.syncerLevel);
        ExpectProbes(c.probes, c.name);
    }
}

TEST_F(LogLevels, ResetBringsBackLevelOneEverywhere) {
    Logging::SetDefaultLevel(0);
    Logging::SetLevel("Syncer", 20);
    Logging::SetLevel("Main", 0);
    Logging::ResetAllLevels();
    ExpectProbes({{"Syncer", 1, true}, {"Syncer", 2, false}, {"Main", 1, true}}, "after reset");
}

TEST_F(LogLevels, CallSiteCacheFollowsEveryChange) {
    // One cache is kept through all the changes. Each setter raises gGeneration, which shows the
    // cache that its stored level is out of date. Refresh stores a level and a generation but no
    // module name, so a cache has to be asked about one module only.
    Logging::LevelCache site;
    EXPECT_TRUE(site.Allows("Syncer", 1));
    EXPECT_FALSE(site.Allows("Syncer", 10));
    Logging::SetLevel("Syncer", 10);
    EXPECT_TRUE(site.Allows("Syncer", 10));
    Logging::SetDefaultLevel(0);  // the module's entry still decides
    EXPECT_TRUE(site.Allows("Syncer", 10));
    Logging::SetLevel("Syncer", 0);
    EXPECT_FALSE(site.Allows("Syncer", 1));
    Logging::ResetAllLevels();
    EXPECT_TRUE(site.Allows("Syncer", 1));
}

// Whether one LOG_LINE site writes its line at `level`. The site is the same on every call, so
// its cache also has to follow the table's changes between calls.
bool LogLineWrites(Logging::Level level) {
    std::ostringstream captured;
    // Finished lines go to std::clog, so exchanging its buffer catches them; the old one goes back
    // before captured is destroyed.
    std::streambuf* const previous = std::clog.rdbuf(captured.rdbuf());
    LOG_LINE(level, "probe");
    std::clog.rdbuf(previous);
    return !captured.str().empty();
}

// HasLevel, the statements' cache and LOG_LINE decide alike for every pair of module level and
// statement level around the edges of the rule (silenced module, level 0, equal, one above, all).
TEST_F(LogLevels, HasLevelAndLogLineDecideAlike) {
    Logging::Level const kAll = std::numeric_limits<Logging::Level>::max();
    // Lives through all settings and so has to notice each change, whereas HasLevel starts with a
    // fresh cache on every call.
    Logging::LevelCache keptSite;
    struct Setting {
        bool byEntry;  // the module's own entry, else the default level
        Logging::Level level;
    };
    for (Setting const setting :
         {Setting{false, 1}, Setting{true, 0}, Setting{false, 0}, Setting{true, 1},
          Setting{true, 7}, Setting{false, 7}, Setting{true, kAll}, Setting{false, kAll}}) {
        Logging::ResetAllLevels();
        if (setting.byEntry) {
            // The default is chosen to contradict the entry: an entry of 0 meets a default of 5,
            // and an entry of 7 a silent default. Reading the wrong one would change the answer at
            // level 1.
            Logging::SetDefaultLevel(setting.level == 0 ? 5 : 0);
            Logging::SetLevel(MODULE, setting.level);
        } else {
            Logging::SetDefaultLevel(setting.level);
        }
        // Levels are unsigned, so the neighbours wrap at the ends: 0 - 1 is kAll, which a silenced
        // module refuses, and kAll + 1 is 0, which passes.
        for (Logging::Level const level : {Logging::Level{0}, Logging::Level{1}, setting.level - 1,
                                           setting.level, setting.level + 1, kAll}) {
            bool const has = Logging::HasLevel(MODULE, level);
            // At 7, for example, 6 and 7 pass and 8 does not; at 0 nothing does.
            EXPECT_EQ(has, setting.level != 0 && level <= setting.level)
                << "module at " << setting.level << ", statement at " << level;
            EXPECT_EQ(LogLineWrites(level), has)
                << "LOG_LINE, module at " << setting.level << ", statement at " << level;
            EXPECT_EQ(keptSite.Allows(MODULE, level), has)
                << "kept cache, module at " << setting.level << ", statement at " << level;
        }
    }
}

struct IniCase {
    const char* name;
    const char* ini;
    std::vector<Probe> probes;
};

// Lets GoogleTest print a case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const IniCase& c) {
    return out << c.name;
}

class LoggingIni : public ::testing::TestWithParam<IniCase> {
  protected:
    void SetUp() override { Logging::ResetAllLevels(); }
    void TearDown() override { Logging::ResetAllLevels(); }
};

TEST_P(LoggingIni, AppliesTheRulesOfTheFile) {
    std::istringstream in(GetParam().ini);
    // The reader builds the whole tree before any level is set, so a line it rejects also voids a
    // valid defaultlevel above it. A value that ParseLevel rejects costs only its own key.
    Logging::ConfigureFromIni(in);
    ExpectProbes(GetParam().probes, GetParam().name);
}

// Untouched state is the built-in default: level 1 for every module.
std::vector<Probe> const kDefaultOnly = {
    {"Syncer", 1, true}, {"Syncer", 2, false}, {"Main", 1, true}};

// Rejected values are probed at 2, which the default of 1 refuses but a wrongly accepted 5 would
// allow. C=-1 keeps its sign when widened and becomes the largest level, so it allows everything,
// while D=-0 is 0 and silences. A defaultlevel inside [levels] is stored as the level of a module
// of that name and leaves the real default alone. A top-level key called levels is found but has
// no children, so there is nothing to store.
INSTANTIATE_TEST_SUITE_P(
    Files, LoggingIni,
    ::testing::Values(
        IniCase{"good",
                "; comment\n# another\n\ndefaultlevel = 5\n[levels]\n  Syncer = 20  \nMain=0\n",
                {{"Syncer", 20, true},
                 {"Main", 1, false},
                 {"Database", 5, true},
                 {"Database", 6, false}}},
        IniCase{"duplicate key voids all", "defaultlevel=5\n[levels]\nSyncer=20\nSyncer=10\n",
                kDefaultOnly},
        IniCase{"line without equals voids all", "defaultlevel=5\n[levels]\nSyncer=20\nMain\n",
                kDefaultOnly},
        IniCase{"line starting with equals voids all", "[levels]\nSyncer=20\n=3\n", kDefaultOnly},
        IniCase{"unclosed section voids all", "[levels]\nSyncer=20\n[other\n", kDefaultOnly},
        IniCase{"section twice voids all", "[levels]\nSyncer=20\n[levels]\nMain=3\n", kDefaultOnly},
        IniCase{"bad values skip only their key",
                "[levels]\nA=abc\nB=5 ; comment\nC=0x10\nD=\nE=2147483648\nF=-2147483649\n"
                "Syncer=20\nG=7x\n",
                {{"A", 2, false},
                 {"B", 2, false},
                 {"C", 2, false},
                 {"D", 2, false},
                 {"E", 2, false},
                 {"F", 2, false},
                 {"G", 2, false},
                 {"Syncer", 20, true}}},
        IniCase{"signed 32-bit range and signs",
                "[levels]\nA=2147483647\nB=+7\nC=-1\nD=-0\n",
                {{"A", 2147483647, true},
                 {"A", 2147483648ULL, false},
                 {"B", 7, true},
                 {"B", 8, false},
                 {"C", std::numeric_limits<Logging::Level>::max(), true},
                 {"D", 0, false}}},
        IniCase{"defaultlevel inside a section is ignored", "[levels]\ndefaultlevel=0\n",
                kDefaultOnly},
        IniCase{"levels as a top-level key configures nothing", "levels=20\n", kDefaultOnly},
        IniCase{"keys are case-sensitive", "[levels]\nsyncer=20\n", kDefaultOnly},
        IniCase{"other sections are ignored", "[Levels]\nSyncer=20\n[misc]\ndefaultlevel=0\n",
                kDefaultOnly},
        IniCase{"unknown module is stored without effect",
                "[levels]\nNoSuchModule=0\n",
                {{"NoSuchModule", 1, false}, {"Syncer", 1, true}}},
        IniCase{"section name is trimmed by the reader",
                "[ levels ]\nSyncer=20\n",
                {{"Syncer", 20, true}}},
        IniCase{"inner blanks stay in the section name", "[le vels]\nSyncer=20\n", kDefaultOnly},
        IniCase{"empty file", "", kDefaultOnly}),
    [](const ::testing::TestParamInfo<IniCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here and needs unique names, so
        // two cases must not differ in punctuation alone: "empty file" becomes "empty_file".
        std::string name = info.param.name;
        for (char& c : name) {
            // isalnum is undefined for negative values, which a plain char can hold.
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST_F(LogLevels, ConfigurationFromAFileAndAMissingFile) {
    ebf_test::TempTree tree;
    // The file cannot be opened, and ConfigureFromIni then returns without touching the table.
    Logging::ConfigureFromIni(tree.Root() / "missing" / "Logging.cfg");
    ExpectProbes(kDefaultOnly, "missing file");

    Logging::ConfigureFromIni(tree.Write("Logging.cfg", "[levels]\nSyncer=10\n"));
    ExpectProbes({{"Syncer", 10, true}, {"Main", 2, false}}, "file");
}

TEST_F(LogLevels, ConfigurationAddsToEarlierLevels) {
    Logging::SetLevel("Main", 3);
    std::istringstream in("[levels]\nSyncer=10\n");
    // Reading a file does not clear the table first: Main keeps its 3, and only modules named in
    // the file are set. Dropping a line and reading again would therefore keep the old level
    // unless ResetAllLevels ran in between.
    Logging::ConfigureFromIni(in);
    ExpectProbes({{"Main", 3, true}, {"Syncer", 10, true}}, "merged");
}

}  // namespace
