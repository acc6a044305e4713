// The frontend's door (aServerDoor.h).
#include "common/server/aServerDoor.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace aserver {

namespace {

// A socket filter sees a TCP segment from its header on: byte 13 holds the flags.
constexpr uint32_t kTcpFlags = 13;
constexpr uint32_t kSyn = 0x02;
constexpr uint32_t kAck = 0x10;

}  // namespace

aServerDoor::~aServerDoor() {
  if (!handedOver_ && listener_ >= 0) close(listener_);
}

bool aServerDoor::open(uint32_t address) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = address;
  socklen_t size = sizeof at;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0 || size != sizeof at)
    return false;
  port_ = ntohs(at.sin_port);
  // Room for a crowd arriving at once: what the queue cannot hold, the kernel drops.
  if (listen(listener_, SOMAXCONN) != 0) return false;
  in_ = true;
  return true;
}

void aServerDoor::letIn(bool in) {
  if (in == in_ || listener_ < 0) return;
  if (in) {
    // The kernel reads an int's worth of the option, though it uses none of it.
    const int unused = 0;
    if (setsockopt(listener_, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0) in_ = true;
    return;
  }
  // Drops a segment whose flags have SYN without ACK; passes every other whole.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kTcpFlags),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSyn | kAck),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSyn, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
  };
  const sock_fprog program = {sizeof code / sizeof code[0], code};
  if (setsockopt(listener_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0) in_ = false;
}

}  // namespace aserver
