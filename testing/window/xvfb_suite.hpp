// A GoogleTest suite whose tests share one private X server, started before
// the suite's first test and stopped after its last. A suite that needs
// another screen or server resources defines its own SetUpTestSuite calling
// start_server.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/window/xvfb.hpp"

namespace korvel_testing {

class XvfbSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_server(); }
    static void start_server(int width = 1280, int height = 1024,
                             const std::string& resources = {},
                             const std::vector<std::string>& server_args = {}) {
        auto x = Xvfb::start(width, height, resources, server_args);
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
