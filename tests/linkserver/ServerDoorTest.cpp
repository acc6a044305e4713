// The frontend's door (common/server/aServerDoor.h) with plain loopback TCP clients, the
// test taking the frontend's connections itself as ZeroMQ would: shut, a connection
// request is made and kept in the line (the client is connected, the frontend has
// nothing), in its order of arrival; released from the head of the line, its client sees
// a reset; open, the frontend has it. A connection whose client has left (closed or
// reset it) is not counted as released.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "common/server/aServerDoor.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using aserver::aServerDoor;
using Clock = std::chrono::steady_clock;

// A client's connection to the door's port, made at once or failed.
int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Whether fd becomes readable within ms.
bool readable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// What the client's next read says: 0 at an orderly end, -errno otherwise.
int readEnd(int fd) {
  char byte = 0;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n < 0 ? -errno : static_cast<int>(n);
}

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ServerDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    NETTEST_ENTER_PRIVATE_NETWORK(false);
    ASSERT_TRUE(door.open(htonl(INADDR_LOOPBACK), 16));
    ASSERT_NE(door.port(), 0);
  }
  void TearDown() override {
    for (int fd : clients)
      if (fd >= 0) close(fd);
  }
  int client() {
    clients.push_back(connectTo(door.port()));
    return clients.back();
  }
  aServerDoor door;
  std::vector<int> clients;
};

TEST_F(ServerDoor, ShutItKeepsNewcomersInLineInTheirOrderAndLetsTheHeadGo) {
  door.letIn(false, 0);
  const int first = client(), second = client(), third = client();
  ASSERT_GE(first, 0) << "the connection was not made";
  ASSERT_GE(second, 0);
  ASSERT_GE(third, 0);
  ASSERT_TRUE(waitFor([&] { return door.waiting() == 3; })) << door.waiting();
  EXPECT_FALSE(readable(door.listener(), 0)) << "a newcomer reached the frontend through a shut door";

  EXPECT_EQ(door.release(2), 2u);
  ASSERT_TRUE(readable(first, 5000));
  ASSERT_TRUE(readable(second, 5000));
  EXPECT_EQ(readEnd(first), -ECONNRESET);
  EXPECT_EQ(readEnd(second), -ECONNRESET);
  EXPECT_FALSE(readable(third, 50)) << "the third in line was let go before its turn";
  EXPECT_EQ(door.waiting(), 1u);

  door.letIn(true, 0);
  EXPECT_TRUE(door.letsIn());
  const int fourth = client();
  ASSERT_GE(fourth, 0);
  EXPECT_TRUE(readable(door.listener(), 5000)) << "an open door did not lead to the frontend";
  EXPECT_EQ(door.waiting(), 1u);

  // The third leaves while in line, and a fifth resets its connection there: letting
  // them go lets nobody go.
  door.letIn(false, 0);
  const int fifth = client();
  ASSERT_GE(fifth, 0);
  ASSERT_TRUE(waitFor([&] { return door.waiting() == 2; })) << door.waiting();
  close(third);
  clients[2] = -1;
  const linger reset = {1, 0};
  setsockopt(fifth, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fifth);
  clients.back() = -1;
  EXPECT_EQ(door.release(5), 0u);
  EXPECT_EQ(door.waiting(), 0u);
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// A kernel that refuses steering programs (here: a seccomp filter of the test's, as a
// restricted container would have): the door still opens, without a line, and leads
// every connection to the frontend; that is said once in the log, not once per door.
// In a child process, which the filter binds for the rest of its life.
TEST(ServerDoorRefused, WithoutSteeringTheDoorOpensWithoutALineAndSaysSoOnce) {
  NETTEST_ENTER_PRIVATE_NETWORK(false);
  int log[2];
  ASSERT_EQ(pipe(log), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The log goes to standard output or error, as CZMQ is set up.
    dup2(log[1], STDOUT_FILENO);
    dup2(log[1], STDERR_FILENO);
    sock_filter refuse[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_ATTACH_REUSEPORT_CBPF, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {sizeof refuse / sizeof refuse[0], refuse};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(2);
    aServerDoor first, second;
    if (!first.open(htonl(INADDR_LOOPBACK), 16) || !second.open(htonl(INADDR_LOOPBACK), 16)) _exit(3);
    if (first.hasLine()) _exit(4);
    first.letIn(false, 0);
    int clients[4];
    for (int& c : clients) c = connectTo(first.port());
    int reached = 0;
    while (reached < 4 && readable(first.listener(), 2000)) {
      const int fd = accept(first.listener(), nullptr, nullptr);
      if (fd < 0) break;
      close(fd);
      reached++;
    }
    _exit(reached == 4 && first.waiting() == 0 && first.release(4) == 0 ? 0 : 5);
  }
  close(log[1]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string said;
  char chunk[512];
  ssize_t n;
  while ((n = read(log[0], chunk, sizeof chunk)) > 0) said.append(chunk, static_cast<size_t>(n));
  close(log[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter, 3: a door did not open, 4: a line without a program, "
                                       "5: connections did not all reach the frontend";
  const std::string refusal = "the kernel refused the steering program";
  const size_t at = said.find(refusal);
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(refusal, at + 1), std::string::npos) << "said more than once: " << said;
}

}  // namespace
