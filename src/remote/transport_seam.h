// The receive loop over any source of bytes. The transport runs it on the
// connection socket; tests run it on scripted deliveries to control exactly
// how a reply arrives.
#pragma once

namespace hvx::remote {

// One receive call: bytes received, 0 when the peer closed, -1 on error.
using RecvFn = int (*)(void *context, void *data, int len);

int receive_loop_with(RecvFn recv, void *context, void *destination, int count);

}  // namespace hvx::remote
