// The frontend's bounds for one connection, on which the memory a connection may cost
// rests, seen from outside: a frame longer than aSERVER_FRONTEND_FRAME ends its
// connection, and while the broker takes nothing, the frontend takes in only a few
// frames of a connection (aSERVER_FRONTEND_QUEUE), leaving the rest to the kernel and
// the client.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "common/server/aServerRecord.h"
#include "tests/linkserver/ServerFixture.h"

namespace lstest {
namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The descriptor of this process's one accepted connection on local port `port` (the
// frontend's end of a client's connection); -1 when there is not exactly one.
int acceptedOn(uint16_t port) {
  int found = -1, count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    sockaddr_in local{}, remote{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    size = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) continue;   // the listener
    found = fd;
    count++;
  }
  if (d != nullptr) closedir(d);
  return count == 1 ? found : -1;
}

// Bytes the process has read from a TCP connection so far: what the kernel received on
// it, less what still waits in its receive queue.
long bytesTaken(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  int waiting = 0;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ioctl(fd, FIONREAD, &waiting) != 0) return -1;
  return static_cast<long>(info.tcpi_bytes_received) - waiting;
}

class Frontend : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startServer();
  }
};

// A frame longer than the frontend takes ends the connection it came on (the frontend
// does not gather it); the client connects again by itself and is served.
TEST_F(Frontend, AFrameLongerThanTheFrontendTakesEndsItsConnection) {
  auto c = client({"--watch"});
  ASSERT_TRUE(c->peer().waitFor("CONNECTED"));
  c->fence();
  c->send("04ff" + std::string(2 * (aSERVER_FRONTEND_FRAME + 100), 'a'));
  EXPECT_TRUE(c->peer().waitFor("DISCONNECTED", 1, 5000)) << "the frontend took a frame of "
                                                           << aSERVER_FRONTEND_FRAME + 102 << " bytes";
  c->fence();
}

// While the broker takes nothing (held here at the end of its pass), a client that
// pipelines thousands of frames has only a few taken in by the frontend: the rest waits
// in the kernel and the client, not in the server's memory.
TEST_F(Frontend, ABusyBrokerLeavesAPipeliningClientsFramesOutsideTheServer) {
  constexpr int kFrames = 3000;
  auto c = client();
  c->fence();
  const int fd = acceptedOn(port);
  ASSERT_GE(fd, 0);
  const long before = bytesTaken(fd);
  long taken = 0;
  {
    std::unique_lock<std::mutex> hold(server->batchMutex);   // the broker stops at its next pass's end
    c->send("ad00");
    // 30-byte frames the server drops unanswered (the length byte says 1).
    c->peer().send("repeat " + std::to_string(kFrames) + " 0401" + std::string(56, 'a'));
    // Taken in as far as it goes: until it has not grown for a while.
    long last = -1;
    auto still = Clock::now();
    const auto start = Clock::now();
    while (msSince(still) < 500 && msSince(start) < 10000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      taken = bytesTaken(fd) - before;
      if (taken != last) still = Clock::now();
      last = taken;
    }
  }
  // What one read of the frontend takes (8 KiB) and its queue, far less than its
  // default queue of 1,000 frames (32 KB of these, 32 bytes each on the wire).
  const long bound = 8192 + aSERVER_FRONTEND_QUEUE * 32 + 1024;
  EXPECT_LT(taken, bound) << "of " << kFrames * 32 << " bytes sent";
  std::printf("the frontend took %ld of %d bytes while the broker was busy\n", taken, kFrames * 32);
  // Then everything is taken (and dropped), and the client is served.
  c->fence();
}

}  // namespace
}  // namespace lstest
