// The cache limits as the settings file holds them: the least size, the GB setter's whole MB, and
// a setting that is no number.
#include "cs_cachesettings.h"
#include "cs_system.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace CorvaneSyncer {
namespace {

// Each test runs against a settings file of its own in a uniquely named temporary folder. SetUp
// resets the process-wide System before pointing it at that file, so a value stored by one test
// can't reach the next. The tests then store raw text or call a setter, and check what the getters
// return.
class CacheSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        System::ResetForTesting();
        folder_ = fs::temp_directory_path() / fs::unique_path("cs-cachesettings-%%%%%%%%");
        fs::create_directories(folder_);
        System::Configure(folder_ / "CorvaneSyncer.cfg");
    }
    void TearDown() override {
        System::ResetForTesting();
        fs::remove_all(folder_);
    }
    // Opens the file anew on each call, so it shows what is on disk at that moment; a missing file
    // gives an empty string.
    std::string FileText() const {
        std::ifstream in((folder_ / "CorvaneSyncer.cfg").string());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path folder_;
};

TEST_F(CacheSettings, DefaultsWhenNothingIsSet) {
    EXPECT_EQ(GetPreferredMaxThreads(), 7);
    EXPECT_EQ(GetMaxCacheSize(), 51200ull << 20);
    EXPECT_DOUBLE_EQ(GetMaxCacheSizeGB(), 50.0);
    // In seconds: 3 days × 86400 = 259200, the same limit that the next line reads in days.
    EXPECT_EQ(GetMinCacheAgeBeforeClean(), 259200);
    EXPECT_EQ(GetMaxCacheAgeDays(), 3);
}

TEST_F(CacheSettings, TheSizeIsNeverBelowFiveGigabytes) {
    struct Case {
        char const* stored;
        std::uint64_t mb;
    };
    // Values under 5120 MB, negative ones included, are raised to it; 5121 passes unchanged, and
    // text after the leading digits is ignored.
    for (auto const& c : {Case{"100", 5120}, Case{"-7", 5120}, Case{"5120", 5120},
                          Case{"5121", 5121}, Case{"8000 MB", 8000}}) {
        System::SetProperty("maxCacheSizeMB", c.stored);
        EXPECT_EQ(GetMaxCacheSize(), c.mb << 20) << c.stored;
        EXPECT_DOUBLE_EQ(GetMaxCacheSizeGB(), static_cast<double>(c.mb) / 1024) << c.stored;
    }
}

TEST_F(CacheSettings, TheGigabyteSetterStoresWholeMegabytes) {
    struct Case {
        double gb;
        char const* stored;
    };
    // 2.5 GB is 2560 MB, stored as the minimum 5120; 7.3 GB is 7475.2 MB, stored without its
    // fraction.
    for (auto const& c : {Case{2.5, "5120"}, Case{7.3, "7475"}, Case{5120, "5242880"}}) {
        SetMaxCacheSizeGB(c.gb);
        EXPECT_EQ(System::GetProperty("maxCacheSizeMB", ""), c.stored) << c.gb;
        // The setter must have written the file by the time it returns.
        EXPECT_NE(FileText().find(std::string("maxCacheSizeMB=") + c.stored), std::string::npos);
    }
    SetMaxCacheAgeDays(730);
    EXPECT_EQ(GetMaxCacheAgeDays(), 730);
}

TEST_F(CacheSettings, ASettingThatIsNoNumberIsNamedInTheError) {
    System::SetProperty("maxthreads", "many");
    try {
        GetPreferredMaxThreads();
        FAIL() << "no error";
    } catch (std::invalid_argument const& error) {
        EXPECT_NE(std::string(error.what()).find("maxthreads"), std::string::npos);
    }
}

}  // namespace
}  // namespace CorvaneSyncer
