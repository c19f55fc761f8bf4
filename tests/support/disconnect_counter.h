// The disconnect counter of the tests: a callback for
// hvx_disconnected_from_target that counts its calls. Only the public API, so
// that programs linked with the shared library (the soak) use it as well.
#pragma once

#include "hvx.h"

namespace hvx::test {

// Calls of the disconnect callback since the last count_disconnects().
inline int disconnects = 0;
inline void count_disconnect() { ++disconnects; }
// Sets the counter to 0 and registers count_disconnect as the callback.
inline void count_disconnects() {
    disconnects = 0;
    hvx_disconnected_from_target(count_disconnect);
}

}  // namespace hvx::test
