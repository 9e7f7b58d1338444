// What the engine's tests against the server test double on port 443 share: the double's PKI for
// the whole suite, the double with its file service, and the agent's side of the sync. The caller
// is in a private network namespace already, and its own SetUp skips the test where it is not.
#pragma once

#include "cs_engine_rig.h"

#include "cvt_fileservice.h"
#include "cvt_httpsserver.h"
#include "cvt_testpki.h"

#include "../../transport/tests/cs_test_log.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

namespace CorvaneSyncer::testing {

inline std::string ReadFile(boost::filesystem::path const& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file with its folders, its bytes and its last-write time.
inline void WriteFile(boost::filesystem::path const& path, std::string const& bytes,
                      std::time_t time) {
    boost::filesystem::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << bytes;
    boost::filesystem::last_write_time(path, time);
}

class SyncerFixture : public ::testing::Test, protected cs_test::CapturedLog, protected EngineRig {
  protected:
    SyncerFixture(std::string const& rootModel, std::uint32_t maxThreads)
        : EngineRig(rootModel, maxThreads) {}

    static void SetUpTestSuite() {
        pki_ = std::make_unique<CorvaneTest::TestPki>();
        pki_->TrustInThisProcess();
    }
    static void TearDownTestSuite() { pki_.reset(); }
    void StartDouble(char const* host) {
        server_ = std::make_unique<CorvaneTest::HttpsServer>(
            *pki_, CorvaneTest::TestPki::Leaf::Good, host, 443);
        files_ = std::make_unique<CorvaneTest::FileService>(*server_);
    }
    void TearDown() override {
        syncer_.reset();
        connections_.reset();
        files_.reset();  // stops the server
        server_.reset();
    }

    // The downloads in progress, or left behind.
    std::size_t TempFiles() const {
        auto const temp = cache_->GetTempRoot();
        if (!boost::filesystem::exists(temp))
            return 0;
        return static_cast<std::size_t>(std::distance(boost::filesystem::directory_iterator(temp),
                                                      boost::filesystem::directory_iterator()));
    }

    static inline std::unique_ptr<CorvaneTest::TestPki> pki_;
    std::unique_ptr<CorvaneTest::HttpsServer> server_;
    std::unique_ptr<CorvaneTest::FileService> files_;
};

}  // namespace CorvaneSyncer::testing
