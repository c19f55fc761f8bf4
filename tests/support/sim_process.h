// SimProcess: hvx-sim on an ephemeral loopback port for end-to-end tests.
// It starts the simulator with "--listen 127.0.0.1:0" and the given options,
// reads the port from the line the simulator prints once it listens, and
// stops it by its process id when destroyed.
//
// On Windows a simulator started outside the test program (by the Wine
// wrapper, with default options) is used when HVX_SIM_TARGET names it and
// the test asks for no options; otherwise hvx-sim.exe is started with
// CreateProcess and reports its port through a port file. Without an
// hvx-sim.exe (HVX_SIM, or the one built beside the tests) a test that
// needs its own options is not available.
//
//   SimProcess sim({"--chips", "2"});
//   HVX_REQUIRE_SIM(sim);
//   ASSERT_EQ(hvx_open(IF_REMOTE, sim.target().c_str()), 1);
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "options.h"

namespace hvx::test {

class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> options = {});
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    bool available() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::string target() const;
    long pid() const { return pid_; }
    std::string why_unavailable() const { return why_; }
    // Sends SIGTERM and waits; true when it exited with status 0. On
    // Windows the simulator is ended outright; true once it has ended.
    bool stop();
    // Sends the signal (SIGKILL, SIGTERM ...) and waits until the simulator
    // has ended; after timeout_ms it is killed outright and the result is
    // false. May be called from another thread while the test talks to the
    // simulator. On Windows every signal ends it outright (TerminateProcess);
    // false for a simulator that is not ours to stop (HVX_SIM_TARGET).
    bool kill_and_wait(int signal, int timeout_ms = 10000);

    // Path of the simulator program (HVX_SIM env var, else the build's).
    static std::string path();

private:
    std::uint16_t port_ = 0;
    long pid_ = -1;
    std::string why_;
    std::thread drain_;
    void *process_ = nullptr;  // Windows: the simulator's process handle
};

// What a simulator started without board options models, from its own
// option record: the chip count, and the resolution in bits (that of the
// AD9653, the chip it fits at every position unless told otherwise).
inline int sim_default_chips() { return sim::Options{}.chips; }
inline int sim_default_resolution_bits() {
    const int bits = sim::Options{}.resolution_bits;
    return bits != 0 ? bits : 16;
}

#define HVX_REQUIRE_SIM(sim)                                                  \
    do {                                                                      \
        if (!(sim).available()) GTEST_SKIP() << (sim).why_unavailable();      \
    } while (0)

}  // namespace hvx::test
