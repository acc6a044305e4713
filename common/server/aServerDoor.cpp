// The frontend's door (aServerDoor.h).
#include "common/server/aServerDoor.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <czmq.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#ifndef SO_ATTACH_REUSEPORT_CBPF
#define SO_ATTACH_REUSEPORT_CBPF 51
#endif

namespace aserver {

namespace {

// The sockets of a port shared with SO_REUSEPORT, in the order they began to listen.
constexpr uint32_t kFrontend = 0;
constexpr uint32_t kLine = 1;

int sListener(uint32_t address, uint16_t port, int backlog, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = address;
  at.sin_port = htons(port);
  socklen_t size = sizeof at;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0 || size != sizeof at || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(at.sin_port);
  return fd;
}

// The door's program is put back at least this often, in case another program took its
// place in the port group.
constexpr uint64_t kSteerAgainMs = 500;

std::atomic<bool> sRefusalSaid{false};

// Steers every connection request to the port's socket with that index.
bool sSteer(int fd, uint32_t index) {
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, index)};
  const sock_fprog program = {1, code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

}  // namespace

aServerDoor::~aServerDoor() {
  if (!handedOver_ && listener_ >= 0) close(listener_);
  if (line_ >= 0) close(line_);
}

bool aServerDoor::open(uint32_t address, int line) {
  // Room for a crowd arriving at once: what the queue cannot hold, the kernel drops.
  listener_ = sListener(address, 0, SOMAXCONN, &port_);
  if (listener_ < 0) return false;
  uint16_t same = 0;
  line_ = sListener(address, port_, line, &same);
  if (line_ < 0 || same != port_) return false;
  in_ = true;
  if (!sSteer(line_, kFrontend)) {
    // Without a program the port's two sockets would share the requests: the line goes,
    // and the frontend takes them all.
    const int error = errno;
    close(line_);
    line_ = -1;
    if (!sRefusalSaid.exchange(true))
      zsys_warning("link server: the kernel refused the steering program of the frontend's port (%s); serving "
                   "without the line for newcomers past the cap",
                   std::strerror(error));
  }
  return true;
}

void aServerDoor::letIn(bool in, uint64_t nowMs) {
  if (line_ < 0 || (in == in_ && nowMs < steeredAt_ + kSteerAgainMs)) return;
  if (sSteer(line_, in ? kFrontend : kLine)) {
    in_ = in;
    steeredAt_ = nowMs;
  }
}

size_t aServerDoor::release(size_t most) {
  size_t released = 0;
  while (released < most && line_ >= 0) {
    const int fd = accept4(line_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;   // the line is empty, or no descriptor is left for now: the rest wait
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    // Its client closed (CLOSE_WAIT) or reset it (CLOSE) while it waited.
    const bool gone = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                      (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE);
    // Reset, not closed: nothing is left behind here, and the client connects again.
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    if (!gone) released++;
  }
  return released;
}

size_t aServerDoor::waiting() const {
  // For a listening socket the kernel reports its queue of connections as unacked.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (line_ < 0 || getsockopt(line_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_unacked;
}

}  // namespace aserver
