// The platform layer checks its arguments the same way on every OS: the
// invalid socket, a negative length or a null buffer fail with -1 before any
// OS call.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/platform.h"

namespace p = hvx::platform;

// Exercises the platform layer's argument checks and its IPv4 text conversions without any peer.
// The first test makes one real socket, runs a table of bad calls that must each return -1, then
// confirms that the socket still works before closing it. The second converts an address to bytes
// and back, then feeds in text that is not an IPv4 address and a buffer that is too small.
TEST(PlatformArguments, RejectedAlikeOnEachOs) {
    ASSERT_EQ(p::net_startup(), 0);
    // A real socket is needed so that the cases with a null buffer, a null address or a negative
    // length can fail only for that argument.
    const p::Socket s = p::socket_create();
    ASSERT_NE(s, p::invalid_socket);
    const p::Socket bad = p::invalid_socket;
    std::uint8_t buf[4] = {0, 0, 0, 0};
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    struct Case {
        const char *name;
        std::function<int()> call;
    };
    // Each entry has one bad argument and otherwise plausible ones, so a missing check shows up
    // under its own name.
    const std::vector<Case> cases = {
        {"send on the invalid socket", [&] { return p::socket_send(bad, buf, 4); }},
        {"recv on the invalid socket", [&] { return p::socket_recv(bad, buf, 4); }},
        {"connect the invalid socket", [&] { return p::socket_connect(bad, loopback, 1069, 0); }},
        {"connect to no address", [&] { return p::socket_connect(s, nullptr, 1069, 0); }},
        {"close the invalid socket", [&] { return p::socket_close(bad); }},
        {"time-outs on the invalid socket", [&] { return p::socket_set_timeouts(bad, 100); }},
        {"nodelay on the invalid socket", [&] { return p::socket_set_nodelay(bad, true); }},
        {"nodelay query on the invalid socket", [&] { return p::socket_get_nodelay(bad); }},
        {"readiness of the invalid socket", [&] { return p::socket_readable(bad, 0); }},
        {"pending on the invalid socket", [&] { return p::socket_pending(bad); }},
        {"send a negative length", [&] { return p::socket_send(s, buf, -1); }},
        {"recv a negative length", [&] { return p::socket_recv(s, buf, -1); }},
        {"send from no buffer", [&] { return p::socket_send(s, nullptr, 4); }},
        {"recv into no buffer", [&] { return p::socket_recv(s, nullptr, 4); }},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), -1) << c.name;
    // The valid socket itself is untouched by the rejected calls.
    EXPECT_EQ(p::socket_get_nodelay(s), 0);
    // The socket is closed before the network layer is shut down, the reverse of the order in
    // which they were set up.
    EXPECT_EQ(p::socket_close(s), 0);
    p::net_cleanup();
}

TEST(PlatformAddress, TextConversionsRoundTripAndRejectNonAddresses) {
    // The filler differs from each expected byte, so a conversion that reports success without
    // writing would be noticed.
    std::uint8_t addr[4] = {9, 9, 9, 9};
    ASSERT_EQ(p::ipv4_from_text("192.168.7.200", addr), 1);
    EXPECT_EQ(std::vector<int>(addr, addr + 4), (std::vector<int>{192, 168, 7, 200}));
    char text[64];
    p::ipv4_to_text(addr, text, sizeof text);
    EXPECT_STREQ(text, "192.168.7.200");
    // Rejected are a host name, three parts instead of four, a part above 255, empty text and an
    // IPv6 address; the result is 0, not -1.
    for (const char *t : {"localhost", "1.2.3", "256.1.1.1", "", "::1"})
        EXPECT_EQ(p::ipv4_from_text(t, addr), 0) << t;
    EXPECT_EQ(p::ipv4_from_text(nullptr, addr), 0);
    char small[4] = {'x', 'x', 'x', 'x'};
    p::ipv4_to_text(addr, small, sizeof small);
    EXPECT_STREQ(small, "") << "a buffer too small gets an empty string";
}
