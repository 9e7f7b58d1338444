/*
 * Checks how the service's settings come about from the program path, the command line and an XML
 * configuration file, and how single elements are read from such a file. Command lines and element
 * texts are run from tables, one test for each row. The file tests share a fixture that makes a
 * fresh folder under /tmp and points an environment variable at it; a test writes the file, loads
 * it and compares the settings or messages. That variable belongs to the whole process, so these
 * tests must not run side by side in one process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "xvsissrv_config.h"

using namespace xvsissrv;

namespace {

// For a rejected command line only the result of ParseArguments is compared, so the values after
// valid are fillers there.
struct ArgumentCase {
    const char* name;
    std::vector<const char*> arguments;
    bool valid;
    int debug;
    bool logging;
    std::string logFile;
};

class Arguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, Parse) {
    Settings settings;
    // Comes before parsing because it sets the default log path, which the rows without a path
    // after "-l=" expect to find unchanged.
    SetProgramPath(settings, "/opt/xv/bin/xvsissrv");
    std::vector<const char*> argv = {"/opt/xv/bin/xvsissrv"};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    ASSERT_EQ(ParseArguments(settings, static_cast<int>(argv.size()), argv.data()),
              GetParam().valid);
    if (GetParam().valid) {
        EXPECT_EQ(settings.debug, GetParam().debug);
        EXPECT_EQ(settings.logging, GetParam().logging);
        EXPECT_EQ(settings.logFile, GetParam().logFile);
    }
}

// "-l" alone or with other text switches logging on and keeps the default path, while "-l=" with
// nothing after it is rejected. A debug level that is not a number counts as 0. Each row's name
// becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Arguments,
    testing::Values(
        ArgumentCase{"none", {}, true, 0, false, "/opt/xv/bin/xvsissrv.log"},
        ArgumentCase{"debug", {"-d=3"}, true, 3, false, "/opt/xv/bin/xvsissrv.log"},
        ArgumentCase{"debug_not_a_number", {"-d=x"}, true, 0, false, "/opt/xv/bin/xvsissrv.log"},
        ArgumentCase{"log_default", {"-l"}, true, 0, true, "/opt/xv/bin/xvsissrv.log"},
        ArgumentCase{"log_other_text", {"-lfoo"}, true, 0, true, "/opt/xv/bin/xvsissrv.log"},
        ArgumentCase{"log_path_later_wins",
                     {"-l=/tmp/a.log", "-d=1", "-l=/tmp/b.log"},
                     true,
                     1,
                     true,
                     "/tmp/b.log"},
        ArgumentCase{"log_empty_path", {"-l="}, false, 0, false, ""},
        ArgumentCase{"debug_without_equals", {"-d3"}, false, 0, false, ""},
        ArgumentCase{"plain_word", {"run"}, false, 0, false, ""},
        ArgumentCase{"other_letter", {"-x"}, false, 0, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramPath, FolderAndDefaultLog) {
    Settings settings;
    // A path without a slash is taken whole as the folder, and so is one whose single slash comes
    // first. An empty path gives the bare file name, with no slash before it.
    SetProgramPath(settings, "xvsissrv");
    EXPECT_EQ(settings.logFile, "xvsissrv/xvsissrv.log");
    SetProgramPath(settings, "/xvsissrv");
    EXPECT_EQ(settings.programFolder, "/xvsissrv");
    SetProgramPath(settings, "");
    EXPECT_EQ(settings.logFile, "xvsissrv.log");
}

// The rows fix the codes: 0 for content found, 1 for no opening tag, 2 for no closing tag, 3 for
// nothing but white space. content is compared for code 0 alone.
struct ElementCase {
    const char* text;
    int code;
    std::string content;
};

class Element : public testing::TestWithParam<ElementCase> {};

TEST_P(Element, Reads) {
    const char* start = nullptr;
    int length = 0;
    EXPECT_EQ(XVSIU_XML_GetElement(GetParam().text, "P", &start, &length), GetParam().code);
    if (GetParam().code == 0) {
        // Built from pointer and length, as the caller gets both. Blanks, tabs and line ends
        // around the content are dropped; the blank inside "12 x" stays.
        EXPECT_EQ(std::string(start, static_cast<std::size_t>(length)), GetParam().content);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Element,
                         testing::Values(ElementCase{"<a><P>\n\t 12 x \r\n</P></a>", 0, "12 x"},
                                         ElementCase{"<Q>1</Q>", 1, ""}, ElementCase{"<P>1", 2, ""},
                                         ElementCase{"<P> \n </P>", 3, ""},
                                         ElementCase{"<P></P>", 3, ""}));

TEST(Element, BooleansAndMissingArguments) {
    // -1 marks a word that is not recognised: the call still returns 0 and must leave the variable
    // as it was. "o" begins both "on" and "off" and counts as neither.
    const std::vector<std::pair<const char*, int>> cases = {
        {"<P>off</P>", 0},    {"<P>No</P>", 0},  {"<P>0</P>", 0}, {"<P>false</P>", 0},
        {"<P>on</P>", 1},     {"<P>Yes</P>", 1}, {"<P>1</P>", 1}, {"<P>TRUE</P>", 1},
        {"<P>maybe</P>", -1}, {"<P>o</P>", -1}};
    for (const auto& [text, expected] : cases) {
        // Both starting values are tried, because with one alone an untouched variable could look
        // like a written one.
        for (const bool start : {false, true}) {
            bool value = start;
            EXPECT_EQ(XVSIU_XML_GetElement_bool(text, "P", &value), 0);
            EXPECT_EQ(value, expected < 0 ? start : expected == 1) << text;
        }
    }
    // Starts at 5 so that a missing write would show. The digits before the first letter are used.
    int number = 5;
    EXPECT_EQ(XVSIU_XML_GetElement_int("<P>12ab</P>", "P", &number), 0);
    EXPECT_EQ(number, 12);
    EXPECT_EQ(XVSIU_XML_GetElement(nullptr, "P", nullptr, nullptr), -2);
    char buffer[8];
    EXPECT_EQ(XVSIU_GetEnvVarReg(nullptr, buffer, 8), -1);
}

class ConfigFile : public testing::Test {
  protected:
    ConfigFile() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/xvsissrv_config_XXXXXX";
        folder = mkdtemp(pattern);
        std::filesystem::create_directories(folder + "/config");
        setenv("QZ_DATA_XVSIS_V010", folder.c_str(), 1);
    }
    ~ConfigFile() override {
        unsetenv("QZ_DATA_XVSIS_V010");
        std::filesystem::remove_all(folder);
    }
    std::string Path() const { return folder + "/config/xvsis_config.xml"; }
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // following Load reads it.
    void Write(const std::string& text) const { std::ofstream(Path()) << text; }
    std::string Read() const {
        std::ifstream in(Path(), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // debug plays the level set before the file is read. out and err belong to the fixture and
    // outlast the call, so a test that loads twice clears them when it needs the second message
    // alone.
    Settings Load(int debug = 0) {
        Settings settings;
        settings.debug = debug;
        LoadConfigFile(settings, out, err);
        return settings;
    }

    std::string folder;
    std::string out;
    std::string err;
};

TEST_F(ConfigFile, MissingFileIsCreatedWithTheDefaultsAndKeepsThemNextTime) {
    // The first round finds no file; the second reads the one the first left behind. Both must
    // give the same settings.
    for (int start = 0; start < 2; ++start) {
        const Settings settings = Load();
        EXPECT_EQ(settings.lookupPort, 27100);
        EXPECT_EQ(settings.infoPort, 27101);
        EXPECT_TRUE(settings.dynamicPort);
        EXPECT_FALSE(settings.allowedPeers.has_value());
    }
    // The fixed size notices a change to kDefaultConfig itself, which the comparison below would
    // follow without failing.
    EXPECT_EQ(Read().size(), 113u);
    EXPECT_EQ(Read(), kDefaultConfig);
}

TEST_F(ConfigFile, ValuesAndTheDebugLevelThatOnlyRises) {
    Write(
        "<xvsis_config><LookupPort>27200</LookupPort><InfoPort>27201</InfoPort>"
        "<DynamicPort>off</DynamicPort><Debug>5</Debug></xvsis_config>");
    // The higher level wins: 3 against 5 in the file gives 5, and 7 against 5 stays 7.
    Settings settings = Load(3);
    EXPECT_EQ(settings.lookupPort, 27200);
    EXPECT_EQ(settings.infoPort, 27201);
    EXPECT_FALSE(settings.dynamicPort);
    EXPECT_EQ(settings.debug, 5);
    EXPECT_EQ(Load(7).debug, 7);
    // An unrecognised word leaves the default, which is true.
    Write("<DynamicPort>maybe</DynamicPort>");
    EXPECT_TRUE(Load().dynamicPort);
}

TEST_F(ConfigFile, AllowList) {
    // Commas and blanks both separate entries, and a word that is no address does not spoil the
    // others.
    Write("<AllowPeers> 10.0.0.1, 127.0.0.1 bogus </AllowPeers>");
    const Settings settings = Load();
    ASSERT_TRUE(settings.allowedPeers.has_value());
    EXPECT_TRUE(settings.Allows(inet_addr("127.0.0.1")));
    EXPECT_TRUE(settings.Allows(inet_addr("10.0.0.1")));
    EXPECT_FALSE(settings.Allows(inet_addr("10.0.0.2")));
    // Settings without a list let every peer in, unlike settings whose list lacks the address.
    EXPECT_TRUE(Settings{}.Allows(inet_addr("10.0.0.2")));
}

TEST_F(ConfigFile, WithoutTheVariableOrAFolder) {
    unsetenv("QZ_DATA_XVSIS_V010");
    Load();
    EXPECT_EQ(out, "XVSIS_DATA_TREE_ENV environment var not present !.\n");
    // Now the variable is set but names a folder that does not exist, so the default file cannot
    // be created. The default ports must hold all the same.
    setenv("QZ_DATA_XVSIS_V010", (folder + "/none").c_str(), 1);
    out.clear();
    const Settings settings = Load();
    EXPECT_EQ(
        out, "Can not create default config file '" + folder + "/none/config/xvsis_config.xml'.\n");
    EXPECT_NE(err.find("XVSISSRV_DefaultConfigFile: "), std::string::npos);
    EXPECT_EQ(settings.lookupPort, 27100);
}

}  // namespace
