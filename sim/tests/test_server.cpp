// The server over loopback: reply sizes from literal request bytes, bad
// requests ending only their own connection, faults, several clients, and
// the program's start-up contract.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "protocol.h"
#include "server.h"
#if defined(_WIN32)
#include "sim_client_win32.h"
#else
#include "sim_child.h"

// Drives the server in two ways, inside this process and as a spawned program, and talks to both
// through Conn. A LiveServer parses options as a command line, listens on a port the system picks,
// then serves from its own thread until it is destroyed. Requests go out as raw bytes and replies
// are read by count, so a version request sent afterwards shows whether the stream is still in
// step. The Program tests need POSIX: spawn_sim starts the binary and returns its first output
// line, and wait_exit collects its status.
extern char **environ;
#endif

using namespace hvx::sim;
using Bytes = std::vector<std::uint8_t>;
using sim_test::Conn;

namespace {

// hvx-sim's server on an ephemeral port, run on a thread of this process.
class LiveServer {
public:
    // Extra options go between the program name and --listen, as in a real argv. Failures are
    // reported with EXPECT because gtest's fatal assertions cannot be used in a constructor.
    explicit LiveServer(std::vector<const char *> args = {}) {
        args.insert(args.begin(), "hvx-sim");
        args.push_back("--listen");
        args.push_back("127.0.0.1:0");
        std::string error;
        bool help;
        EXPECT_TRUE(parse_options(int(args.size()), args.data(), opts_, error, help)) << error;
        server_ = std::make_unique<Server>(opts_);
        // Listening comes before the thread starts, so port() can be read as soon as the
        // constructor returns.
        EXPECT_TRUE(server_->listen(error)) << error;
        // The lambda keeps this, so the object must stay where it was built. The unique_ptr member
        // rules out copies, and the declared destructor suppresses the implicit move.
        thread_ = std::thread([this] { server_->run(); });
    }
    // The order matters: join() waits for run() to return, and a std::thread destroyed while still
    // joinable would terminate the process.
    ~LiveServer() {
        server_->stop();
        thread_.join();
    }
    std::uint16_t port() const { return server_->port(); }

private:
    // Members are destroyed in reverse order, so the options outlive the server built from them.
    Options opts_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

// Magic, command and a third word, the numbers little-endian. The third word is not always the
// count of bytes that follow: here it is 4 with nothing after it, and evcap_start below says 1 but
// sends 8.
const Bytes version_request = {'H','X','1','0', 0,0,0,0, 4,0,0,0};

}  // namespace

TEST(Server, RepliesCarryExactlyTheCommandTableSizes) {
    LiveServer s;
    Conn c(s.port());
    ASSERT_TRUE(c.ok());
    struct Case {
        const char *name;
        Bytes request;
        std::size_t reply;
    };
    // All cases share one connection and run in order. The reply to table is the sum of its
    // address and size pairs: 256 + 256 + 100 = 612 bytes.
    const std::vector<Case> cases = {
        {"version", version_request, 4},
        {"reg_write", {'H','X','1','0', 2,0,0,0, 8,0,0,0, 100,0,0,0, 0x78,0x56,0x34,0x12}, 4},
        {"reg_read", {'H','X','1','0', 1,0,0,0, 4,0,0,0, 100,0,0,0}, 4},
        {"mem_read", {'H','X','1','0', 3,0,0,0, 8,0,0,0, 0x80,4,0,0, 0,1,0,0}, 256},
        {"mem_read_empty", {'H','X','1','0', 3,0,0,0, 8,0,0,0, 0,0,0,0, 0,0,0,0}, 0},
        {"mem_vaddr", {'H','X','1','0', 3,0,0,0, 4,0,0,0, 0x40,0,0,0}, 4},
        {"table", {'H','X','1','0', 6,0,0,0, 24,0,0,0, 0x80,4,0,0, 0,1,0,0, 0x80,5,0,0, 0,1,0,0, 0x80,6,0,0, 100,0,0,0}, 612},
        {"table_empty", {'H','X','1','0', 6,0,0,0, 0,0,0,0}, 0},
        {"adc_reset", {'H','X','1','0', 0,1,0,0, 0,0,0,0}, 4},
        {"adc_freq", {'H','X','1','0', 1,1,0,0, 4,0,0,0, 50,0,0,0}, 4},
        {"clk_phase", {'H','X','1','0', 2,1,0,0, 4,0,0,0, 3,0,0,0}, 4},
        {"get_status", {'H','X','1','0', 3,1,0,0, 4,0,0,0}, 1504},
        {"upp_status", {'H','X','1','0', 4,1,0,0, 0,0,0,0}, 2348},
        {"mca_header", {'H','X','1','0', 6,1,0,0, 4,0,0,0}, 128},
        {"mca_start", {'H','X','1','0', 7,1,0,0, 8,0,0,0, 0,1,0,0, 0,0,0,0}, 0},
        {"mca_stop", {'H','X','1','0', 8,1,0,0, 0,0,0,0}, 0},
        {"mca_clear", {'H','X','1','0', 9,1,0,0, 0,0,0,0}, 0},
        {"evcap_start", {'H','X','1','0', 0x0A,1,0,0, 1,0,0,0, 8,0,0,0, 2,0,0,0}, 0},
        {"evcap_status", {'H','X','1','0', 0x0C,1,0,0, 0,0,0,0}, 48},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.send(k.request));
        // This catches a short reply. Surplus bytes would pass here but shift the later replies,
        // which the word checks after the loop notice.
        EXPECT_EQ(c.recv_upto(k.reply).size(), k.reply);
    }
    // Register round trip, clock phase stored and answered.
    ASSERT_TRUE(c.send({'H','X','1','0', 1,0,0,0, 4,0,0,0, 100,0,0,0}));
    EXPECT_EQ(c.reply_word(), 0x12345678u);
    ASSERT_TRUE(c.send({'H','X','1','0', 2,1,0,0, 4,0,0,0, 0xFF,0xFF,0xFF,0xFF}));
    // The request sent all ones, yet 3 is expected: the phase the clk_phase case stored. This
    // check therefore depends on that case having run.
    EXPECT_EQ(c.reply_word(), 3u);
    // The data request answers a byte count, then that many bytes of records.
    ASSERT_TRUE(c.send({'H','X','1','0', 0x0D,1,0,0, 0,0,0,0}));
    std::uint32_t n = c.reply_word();
    // Records are 40 bytes each; a count of 0 passes too.
    EXPECT_EQ(n % 40, 0u);
    EXPECT_EQ(c.recv_upto(n).size(), n);
    // Nothing stray in the stream: the next reply is the version word.
    ASSERT_TRUE(c.send(version_request));
    EXPECT_EQ(c.reply_word(), sim_server_version);
}

TEST(Server, BadRequestsEndOnlyTheirOwnConnection) {
    LiveServer s;
    Conn good(s.port());
    ASSERT_TRUE(good.send(version_request));
    EXPECT_EQ(good.reply_word(), sim_server_version);
    // In the table above 512 MiB, neither entry exceeds the limit alone: 0x10000000 + 0x10000004
    // is 0x20000004, 4 bytes over, so the sum has to be checked.
    const std::vector<Bytes> bad = {
        {'X','X','1','0', 0,0,0,0, 4,0,0,0},                                           // magic
        {'H','X','1','0', 0x99,0,0,0, 0,0,0,0},                                        // command
        {'H','X','1','0', 3,0,0,0, 8,0,0,0, 0,0,0,0, 0,0,0,0x40},                      // 1 GiB read
        {'H','X','1','0', 6,0,0,0, 16,0,0,0, 0,0,0,0, 0,0,0,0x10, 0,0,0,0, 4,0,0,0x10}, // table above 512 MiB
        {'H','X','1','0', 6,0,0,0, 8,0,0,0, 0,0,0,0, 0xFF,0xFF,0xFF,0xFF},             // negative size
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        Conn c(s.port());
        ASSERT_TRUE(c.send(bad[i]));
        EXPECT_TRUE(c.sees_close());
        // The connection opened first must still answer after each bad one has been closed.
        ASSERT_TRUE(good.send(version_request));
        EXPECT_EQ(good.reply_word(), sim_server_version);
    }
    // A range that leaves the window is answered with zeros for the part outside.
    ASSERT_TRUE(good.send({'H','X','1','0', 3,0,0,0, 8,0,0,0, 0xF0,0xFF,0xFF,0x1F, 0x20,0,0,0}));
    // The read starts at 0x1FFFFFF0 and runs 32 bytes to 0x20000010, so it passes the 512 MiB mark
    // by 16 bytes.
    Bytes z = good.recv_upto(32);
    ASSERT_EQ(z.size(), 32u);
    EXPECT_EQ(z, Bytes(32, 0));
    ASSERT_TRUE(good.send(version_request));
    EXPECT_EQ(good.reply_word(), sim_server_version);
}

TEST(Server, SeveralClientsAtOnceShareOneBoard) {
    LiveServer s;
    std::vector<std::thread> threads;
    // The threads only count failures; the single assertion is made after they have all been
    // joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            Conn c(s.port());
            for (std::uint32_t i = 0; i < 300; ++i) {
                // Each thread has its own register, and the value differs for every thread and
                // round: thread 2 in round 3 writes 3 * 7919 + 2 = 23759 to register 202. A reply
                // delivered to the wrong client would therefore not match.
                const std::uint32_t index = 200 + std::uint32_t(t), v = i * 7919u + std::uint32_t(t);
                Bytes w = {'H','X','1','0', 2,0,0,0, 8,0,0,0};
                Bytes r = {'H','X','1','0', 1,0,0,0, 4,0,0,0};
                for (int b = 0; b < 4; ++b) w.push_back(std::uint8_t(index >> (8 * b)));
                for (int b = 0; b < 4; ++b) w.push_back(std::uint8_t(v >> (8 * b)));
                for (int b = 0; b < 4; ++b) r.push_back(std::uint8_t(index >> (8 * b)));
                if (!c.send(w) || c.reply_word() != 1 || !c.send(r) || c.reply_word() != v) ++failures;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures, 0);
}

TEST(Server, ConnectionsBeyondTheLimitAreClosed) {
    LiveServer s({"--max-connections", "1"});
    Conn first(s.port());
    ASSERT_TRUE(first.send(version_request));
    // Waiting for this reply makes sure the first connection holds the only slot before the second
    // one is opened.
    EXPECT_EQ(first.reply_word(), sim_server_version);
    Conn second(s.port());
    EXPECT_TRUE(second.sees_close());
    ASSERT_TRUE(first.send(version_request));
    EXPECT_EQ(first.reply_word(), sim_server_version);
}

TEST(ServerFaults, PiecesArriveInSeveralDeliveries) {
    // 151 pieces 1 ms apart: a client held up for a few milliseconds (a loaded
    // machine, a sanitizer build) still sees more than one delivery.
    LiveServer s({"--fault-pieces", "10"});
    Conn c(s.port());
    ASSERT_TRUE(c.send({'H','X','1','0', 3,1,0,0, 4,0,0,0}));
    int calls = 0;
    Bytes b = c.recv_upto(1504, &calls);
    EXPECT_EQ(b.size(), 1504u);
    EXPECT_GT(calls, 1);
    EXPECT_EQ(get_le32(b.data()), status_magic);
    ASSERT_TRUE(c.send(version_request));
    EXPECT_EQ(c.reply_word(), sim_server_version);
}

TEST(ServerFaults, CloseAfterCutsTheReplyAtTheByteCount) {
    // The count runs across replies: the first version word uses 4 of the 6 bytes, which leaves 2
    // for the second.
    LiveServer s({"--fault-close-after", "6"});
    Conn c(s.port());
    ASSERT_TRUE(c.send(version_request));
    EXPECT_EQ(c.reply_word(), sim_server_version);
    ASSERT_TRUE(c.send(version_request));
    // Starts at -1 so that the 0 expected below must come from recv_upto.
    int error = -1;
    Bytes rest = c.recv_upto(4, nullptr, &error);
    EXPECT_EQ(rest, (Bytes{0x04, 0x00}));
    EXPECT_EQ(error, 0) << "an orderly close";
}

TEST(ServerFaults, ResetAfterAnswersThenResets) {
    LiveServer s({"--fault-reset-after", "2"});
    Conn c(s.port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.send(version_request));
        EXPECT_EQ(c.reply_word(), sim_server_version);
    }
    ASSERT_TRUE(c.send(version_request));
    // Starts at 0, so ECONNRESET can only come from the failed receive.
    int error = 0;
    EXPECT_TRUE(c.recv_upto(4, nullptr, &error).empty());
    EXPECT_EQ(error, ECONNRESET);
}

TEST(ServerFaults, DelayHoldsEveryReply) {
    LiveServer s({"--fault-delay-ms", "30"});
    Conn c(s.port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(version_request));
    EXPECT_EQ(c.reply_word(), sim_server_version);
    // Only a lower bound is checked, so a slow machine cannot fail the test. The clock started
    // before the send, so the whole hold is inside the measured time.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

// ---------------------------------------------------------------- the program
// POSIX processes and signals; the Windows build checks hvx-sim.exe as a
// program in tests/win/sim_exe_program.sh.
#if !defined(_WIN32)

namespace {

// A pid of -1 means nothing was started. The caller must reap pid and close out.
struct Spawned {
    pid_t pid = -1;
    int out = -1;
    std::string first_line;
};

// Sends the child's stdout and stderr into one pipe and blocks until the first newline or end of
// output, so a caller knows the program got that far.
Spawned spawn_sim(std::vector<std::string> args) {
    Spawned s;
    int fds[2];
    if (::pipe(fds) != 0) return s;
    args.insert(args.begin(), HVX_SIM_BINARY);
    std::vector<char *> argv;
    // These pointers refer to the strings in args, which must not change again before the spawn.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now; otherwise the read loop would never see end of file
    // from a child that exits without a newline. Reading one byte at a time leaves everything
    // after the first line in the pipe for the caller.
    s.out = fds[0];
    char ch;
    while (::read(s.out, &ch, 1) == 1 && ch != '\n') s.first_line += ch;
    return s;
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal maps to 128 plus its number, as in a shell: an unhandled SIGTERM (15) gives
    // 143, not 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Program, ReportsItsPortAndStopsCleanlyOnSigterm) {
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string port_file = ::testing::TempDir() + "hvx_sim_port_" + std::to_string(::getpid());
    Spawned s = spawn_sim({"--listen", "127.0.0.1:0", "--port-file", port_file});
    ASSERT_GT(s.pid, 0);
    const std::string prefix = "hvx-sim listening on 127.0.0.1:";
    // With a start position of 0, rfind only tests whether the line begins with the prefix.
    ASSERT_EQ(s.first_line.rfind(prefix, 0), 0u) << s.first_line;
    const int port = std::stoi(s.first_line.substr(prefix.size()));
    ASSERT_GT(port, 0);
    // The file is read as soon as the line has been seen, so the program has to write it before
    // announcing the port.
    std::ifstream f(port_file);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::to_string(port) + "\n");
    {
        Conn c{std::uint16_t(port)};
        ASSERT_TRUE(c.send(version_request));
        EXPECT_EQ(c.reply_word(), sim_server_version);
        ::kill(s.pid, SIGTERM);  // with a connection open
        EXPECT_EQ(wait_exit(s.pid), 0);
    }
    ::close(s.out);
    std::remove(port_file.c_str());
}

// Each bad option must give both a message on the first line, from either output stream, and exit
// status 2.
TEST(Program, BadOptionsExitWithStatus2) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--chips", "9"},
                                          std::vector<std::string>{"--no-such-option"},
                                          std::vector<std::string>{"--listen", "127.0.0.1:70000"},
                                          std::vector<std::string>{"--chip-types", "AD1234"},
                                          std::vector<std::string>{"--request-timeout", "0"},
                                          std::vector<std::string>{"--idle-evict", "-1"},
                                          std::vector<std::string>{"--busy-poll", "2000000"}}) {
        Spawned s = spawn_sim(args);
        ASSERT_GT(s.pid, 0);
        EXPECT_NE(s.first_line.find("hvx-sim: "), std::string::npos) << s.first_line;
        EXPECT_EQ(wait_exit(s.pid), 2) << args[0];
        ::close(s.out);
    }
    Spawned h = spawn_sim({"--help"});
    EXPECT_EQ(h.first_line, "usage: hvx-sim [options]");
    std::string help;
    char buf[4096];
    // Reads on from the second line to end of file before waiting for the exit, so the child
    // cannot block on a full pipe while the test waits for it.
    for (ssize_t n; (n = ::read(h.out, buf, sizeof buf)) > 0;) help.append(buf, std::size_t(n));
    for (const char *option : {"--request-timeout S", "--idle-evict S", "--busy-poll US"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    EXPECT_EQ(wait_exit(h.pid), 0);
    ::close(h.out);
}

#endif  // !_WIN32
