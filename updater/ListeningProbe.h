#pragma once
// Whether a TCP/IP module listens at its address again, learnt at a steady pace whether
// the module refuses connection requests while it is away (its port closed) or drops
// them unanswered (its network down). A connection attempt starts every pace and each
// is given up to a link's connection wait to be answered: so a silent address is asked
// afresh as often as a refusing one (the kernel repeats an unanswered request only after
// a second, then three), and a slow network still gets its answer. An attempt that is
// answered is closed at once: it only shows that the module listens, and the caller then
// makes its link.
#include <cstdint>
#include <vector>

#include "common/unix/aTime.h"

namespace updater {

class ListeningProbe {
 public:
  // address: IPv4 in network byte order; port in host order.
  ListeningProbe(uint32_t address, uint16_t port, uint32_t paceMs);
  ~ListeningProbe();
  ListeningProbe(const ListeningProbe&) = delete;
  ListeningProbe& operator=(const ListeningProbe&) = delete;

  // Waits until an attempt is answered (true; the next one starts a pace after the
  // last) or the monotonic time reaches until (false).
  bool listensBy(aTime until);

 private:
  struct Attempt {
    int fd;
    aTime startedAt;
  };
  void start(aTime now);
  void closeAll();

  uint32_t address_;
  uint16_t port_;
  uint32_t paceMs_;
  aTime nextStart_ = 0;
  std::vector<Attempt> attempts_;
};

}  // namespace updater
