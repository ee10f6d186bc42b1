// A test that talks to the MTP peer harness's responder. The harness's
// libusb must be loaded from the start, so such a test runs twice: as ctest
// lists and runs it, it builds the harness, starts a responder of its own on
// an empty folder and runs this executable again for itself alone, with the
// client variables set, then passes, fails or skips as that run did; in that
// child its body runs, against the responder. Each test having its own
// responder, they run side by side. Without the harness they skip, saying
// why.
//
//     MTP_PEER_TEST(PeerClient, ListsTheServedFolder) {
//         std::ofstream(korvel_testing::mtp_peer_folder() / "a.txt") << "a";
//         ...
//     }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/usb/mtp_peer.hpp"

namespace korvel_testing {

class MtpPeerTest : public ::testing::Test {
  public:
    explicit MtpPeerTest(void (*body)()) : body_(body) {}

    void TestBody() override {
        if (in_mtp_peer_child()) return body_();
        if (!mtp_peer_present()) GTEST_SKIP() << "no MTP peer harness at " << mtp_peer_dir();
        const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string test = std::string(self->test_suite_name()) + "." + self->name();
        auto ran = run_mtp_peer_case(std::filesystem::path(KORVEL_BINARY_DIR) / "mtp-peer", test);
        ASSERT_TRUE(ran.ok()) << ran.error().alt();
        switch (ran->outcome) {
            case ChildRun::Outcome::Passed:
                return;
            case ChildRun::Outcome::Failed:
                FAIL() << test << " failed against the responder:\n" << ran->detail;
            case ChildRun::Outcome::Skipped:
                GTEST_SKIP() << test << " skipped against the responder; its reason is above";
            case ChildRun::Outcome::NotRun:
                FAIL() << "the child process ran no test named " << test;
        }
    }

  private:
    void (*body_)();
};

inline bool register_mtp_peer_test(const char* suite, const char* name, const char* file, int line,
                                   void (*body)()) {
    ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                            [body]() -> ::testing::Test* { return new MtpPeerTest(body); });
    return true;
}

}  // namespace korvel_testing

#define MTP_PEER_TEST(suite, name)                                                  \
    static void suite##_##name##_body();                                            \
    [[maybe_unused]] static const bool suite##_##name##_registered =                \
        ::korvel_testing::register_mtp_peer_test(#suite, #name, __FILE__, __LINE__, \
                                                 suite##_##name##_body);            \
    static void suite##_##name##_body()
