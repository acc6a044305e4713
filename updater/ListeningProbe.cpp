/*
 * Learns whether an address listens by way of non-blocking TCP connects. listensBy starts an
 * attempt whenever nextStart_ passes and keeps each one open until it resolves or ages past
 * aSOCKET_CONNECT_TIMEOUT_MS. It waits in poll for the first of the deadline, the next start or
 * the oldest attempt's expiry. Each Attempt in attempts_ owns its descriptor, which closeAll and
 * the destructor close.
 */
#include "updater/ListeningProbe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/transport/aSocket.h"

namespace updater {

ListeningProbe::ListeningProbe(uint32_t address, uint16_t port, uint32_t paceMs)
    : address_(address), port_(port), paceMs_(paceMs) {}

ListeningProbe::~ListeningProbe() { closeAll(); }

void ListeningProbe::closeAll() {
  for (const Attempt& a : attempts_) close(a.fd);
  attempts_.clear();
}

void ListeningProbe::start(aTime now) {
  // The next start is scheduled even when socket or connect fails, so a refusing address is asked
  // again at the pace rather than in a tight loop.
  nextStart_ = now + paceMs_;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address_;
  to.sin_port = htons(port_);
  // EINPROGRESS means the connect is pending, and its outcome is read later through POLLOUT and
  // SO_ERROR.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(fd);   // refused at once
    return;
  }
  attempts_.push_back(Attempt{fd, now});
}

bool ListeningProbe::listensBy(aTime until) {
  for (;;) {
    const aTime now = aTime_GetMonotonicMSTicks();
    // Attempts nothing answered within a connection's wait are given up.
    attempts_.erase(std::remove_if(attempts_.begin(), attempts_.end(),
                                   [now](const Attempt& a) {
                                     if (now - a.startedAt < aSOCKET_CONNECT_TIMEOUT_MS) return false;
                                     close(a.fd);
                                     return true;
                                   }),
                    attempts_.end());
    if (now >= until) return false;
    // nextStart_ starts at 0, so the first pass starts an attempt at once.
    if (now >= nextStart_) start(now);
    aTime wake = std::min(until, nextStart_);
    for (const Attempt& a : attempts_) wake = std::min(wake, a.startedAt + aSOCKET_CONNECT_TIMEOUT_MS);
    std::vector<pollfd> waiters;
    for (const Attempt& a : attempts_) waiters.push_back(pollfd{a.fd, POLLOUT, 0});
    // The wait is clamped at zero, so a wake time that has already passed polls without blocking.
    const int wait = wake > now ? static_cast<int>(wake - now) : 0;
    const int ready = poll(waiters.data(), waiters.size(), wait);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or EINTR loops back to prune, check the deadline and start any attempt that is
    // due.
    if (ready <= 0) continue;
    bool answered = false;
    // waiters was built from attempts_ in the same order, and walking backwards keeps the
    // remaining indices valid as entries are erased. Every resolved attempt, refused or answered,
    // is closed.
    for (size_t i = waiters.size(); i-- > 0;) {
      if (waiters[i].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(waiters[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) answered = true;
      close(waiters[i].fd);
      attempts_.erase(attempts_.begin() + static_cast<long>(i));
    }
    if (answered) {
      // One answer is enough, so the attempts still pending are closed as well.
      closeAll();
      return true;
    }
  }
}

}  // namespace updater
