#pragma once
// The search for a TCP/IP module by its serial number, on a thread of its own beside the
// look at the module's address (a module may come back elsewhere): TCP/IP discovery,
// round after round at a pace, until it is stopped or its deadline comes. A round waits
// up to discovery's quiet time for replies when the module does not answer, so one
// starts only while it can end within a second of the deadline; stopping ends the round
// at once.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/aLinkSpecifier.h"
#include "common/unix/aTime.h"

namespace updater {

class SerialSearch {
 public:
  // interfaceAddress as discovery takes it (network byte order; 0 or 127.0.0.1: every
  // interface).
  SerialSearch(uint32_t serial, uint32_t interfaceAddress, aTime deadline, uint32_t paceMs);
  // Stops the search and waits for its thread, which ends at once.
  ~SerialSearch();
  SerialSearch(const SerialSearch&) = delete;
  SerialSearch& operator=(const SerialSearch&) = delete;

  // How many rounds the module answered in (0 while it has not), and where it answered
  // last: a caller that acts on a find tells a new one by the count.
  uint64_t found(linkSpec* where) const;

 private:
  void run();
  // Waits ms unless stopped first; false once stopped.
  bool pause(uint32_t ms);

  const uint32_t serial_;
  const uint32_t interfaceAddress_;
  const aTime deadline_;
  const uint32_t paceMs_;
  int stopFd_ = -1;   // readable once stopped: ends a round's wait for replies

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t finds_ = 0;
  linkSpec where_{};
  std::thread thread_;
};

}  // namespace updater
