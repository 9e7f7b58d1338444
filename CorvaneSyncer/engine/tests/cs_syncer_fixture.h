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

namespace CorvaneSyncer::testing {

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

    static inline std::unique_ptr<CorvaneTest::TestPki> pki_;
    std::unique_ptr<CorvaneTest::HttpsServer> server_;
    std::unique_ptr<CorvaneTest::FileService> files_;
};

}  // namespace CorvaneSyncer::testing
