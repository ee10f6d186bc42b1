// Every simulated phone checks the host for the whole of its life (see
// testing/phone/sim_phone.hpp); here each breach it still holds when it goes
// becomes a failure of the test it lived in, so no test has to remember to
// ask.
#include <gtest/gtest.h>

#include "testing/phone/sim_phone.hpp"

namespace {

void fail_the_running_test(const std::string& serial, const std::vector<std::string>& breaches) {
    for (const std::string& breach : breaches)
        ADD_FAILURE() << "the host broke the protocol with simulated phone " << serial << ": "
                      << breach;
}

const bool installed = [] {
    korvel_testing::SimPhone::set_breach_report(fail_the_running_test);
    return true;
}();

}  // namespace
