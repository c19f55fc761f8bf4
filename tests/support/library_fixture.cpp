#include "library_fixture.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/state.h"
#include "net.h"
#include "platform/platform.h"

namespace hvx::test {

int disconnects = 0;
void count_disconnect() { ++disconnects; }
void count_disconnects() {
    disconnects = 0;
    hvx_disconnected_from_target(count_disconnect);
}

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

RefusingPort::RefusingPort() {
    net::init();
#if defined(_WIN32)
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
#if defined(_WIN32)
    int len = sizeof a;
#else
    socklen_t len = sizeof a;
#endif
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    sock_ = static_cast<std::uintptr_t>(s);
}

RefusingPort::~RefusingPort() {
#if defined(_WIN32)
    ::closesocket(static_cast<SOCKET>(sock_));
#else
    ::close(static_cast<int>(sock_));
#endif
}

void OpenPeer::start(ScriptedPeer::Handler handler) {
    count_disconnects();
    peer = std::make_unique<ScriptedPeer>(std::move(handler));
    ASSERT_EQ(hvx_open(IF_REMOTE, peer->target().c_str()), 1);
}

void OpenPeer::reopen() { ASSERT_EQ(hvx_open(IF_REMOTE, peer->target().c_str()), 1); }

}  // namespace hvx::test
