#include "library_fixture.h"

#include "core/state.h"
#include "net.h"
#include "platform/platform.h"

namespace hvx::test {

bool socket_stored() { return core::connection().stored(); }
int net_startups() { return platform::net_startups_held(); }
int nodelay_option() { return core::connection().nodelay_option(); }
int timeout_ms() { return core::connection().timeout(); }
hvx_callback registered_disconnect_callback() { return core::connection().disconnect_callback(); }
hvx_callback registered_process_callback() { return core::state().process_callback; }
void use_local_windows(std::uint32_t *registers, std::uint8_t *memory) {
    core::use_local_windows(registers, memory);
}
int connect_step_only(const char *target) {
    const int ok = core::connection().connect_step(target);
    core::select_interface(IF_REMOTE);
    return ok;
}
int unread_reply_bytes() { return core::connection().unread(); }
void reset_library() {
    core::reset_library_state();
    disconnects = 0;
}

RefusingPort::RefusingPort() : sock_(net::bind_loopback(&port_)) {
    EXPECT_NE(sock_, net::bad_sock) << "no port to hold";
}

RefusingPort::~RefusingPort() {
    if (sock_ != net::bad_sock) net::close_sock(sock_);
}

void PeerSession::start_peer(ScriptedPeer::Handler handler) {
    count_disconnects();
    peer = std::make_unique<ScriptedPeer>(std::move(handler));
}

void PeerSession::start(ScriptedPeer::Handler handler) {
    start_peer(std::move(handler));
    open_on_peer();
}

void PeerSession::open_on_peer() { ASSERT_EQ(hvx_open(IF_REMOTE, peer->target().c_str()), 1); }

}  // namespace hvx::test
