/*
 * Runs app::addressWithoutSecrets over a table of interface addresses and compares each result
 * with the text expected in the log, printing the input address when one differs.
 */
#include "InterfaceAddress.h"

#include <gtest/gtest.h>

namespace vesk::test {
namespace {

// What the log shows of an address: everything but the token and the take key.
TEST(InterfaceAddressTest, TheLogShowsTheAddressWithoutItsSecrets) {
    // A pair is dropped along with its separator, and a ? or # left with nothing after it goes
    // too: ?v=2&key=k-1#veskToken=t becomes ?v=2. Names match whole, so veskTokenless and keyboard
    // stay.
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"http://127.0.0.1:8123/plugins/TarselK4/ui/index.html#veskWsPort=8124&veskToken=ab-12",
         "http://127.0.0.1:8123/plugins/TarselK4/ui/index.html#veskWsPort=8124"},
        {"http://127.0.0.1:8123/x#veskToken=ab-12&veskWsPort=8124", "http://127.0.0.1:8123/x#veskWsPort=8124"},
        {"http://127.0.0.1:8123/x#veskToken=ab-12", "http://127.0.0.1:8123/x"},
        {"http://127.0.0.1:8123/mictest/c1/a.wav?key=k-1", "http://127.0.0.1:8123/mictest/c1/a.wav"},
        {"http://127.0.0.1:8123/a.wav?v=2&key=k-1#veskToken=t", "http://127.0.0.1:8123/a.wav?v=2"},
        {"http://127.0.0.1:8123/x#veskTokenless=1&keyboard=2", "http://127.0.0.1:8123/x#veskTokenless=1&keyboard=2"},
        {"http://127.0.0.1:8123/x", "http://127.0.0.1:8123/x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(app::addressWithoutSecrets(c.address), c.shown) << c.address;
}

}  // namespace
}  // namespace vesk::test
