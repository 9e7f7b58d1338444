// A test environment that initialises a few classes (their class codes) once per test program.
#ifndef QZ_CLASS_SETUP_TEST_SUPPORT_H
#define QZ_CLASS_SETUP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include "qz_tclass.h"

namespace qztest {

template <class... Classes>
class ClassesEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        for (QZ_TClass* c : {Classes::QZ_ClassObject()...}) {
            ASSERT_TRUE(c->Initialize());
        }
    }
};

}  // namespace qztest

#endif
