// A GoogleTest suite whose tests share one private X server, started before
// the suite's first test and stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include "testing/window/xvfb.hpp"

namespace korvel_testing {

class XvfbSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto x = Xvfb::start();
        ASSERT_TRUE(x.ok()) << x.error().alt();
        xvfb_ = std::move(x).value().release();
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    Display* d() { return xvfb_->display(); }

    static inline Xvfb* xvfb_ = nullptr;
};

}  // namespace korvel_testing
