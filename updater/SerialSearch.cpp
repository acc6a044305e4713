/*
 * Runs TCP/IP discovery rounds on a thread of its own. Under mutex_ it records how many rounds saw
 * the sought serial number and the linkSpec from the latest one, which found reads. The destructor
 * sets stopping_, wakes the pause and writes to stopFd_ so that a round in progress returns, then
 * joins the thread.
 */
#include "updater/SerialSearch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/discovery/aDiscovery.h"
#include "updater/cli/Log.h"

namespace updater {
namespace {

// How far past the deadline a round may end: one question's wait.
constexpr aTime kRoundOverrunMs = 1000;

struct Sought {
  uint32_t serial;
  linkSpec* where;
  bool seen;
};

// Only a spec carrying the sought serial number is copied out, whole, into where, and the match is
// marked in both seen and *found.
bool sMatch(const linkSpec* spec, bool* found, void* reference) {
  Sought* sought = static_cast<Sought*>(reference);
  if (spec->serialNumber != sought->serial) return true;
  std::memcpy(sought->where, spec, sizeof *spec);
  sought->seen = true;
  *found = true;
  return false;
}

}  // namespace

SerialSearch::SerialSearch(uint32_t serial, uint32_t interfaceAddress, aTime deadline, uint32_t paceMs)
    : serial_(serial), interfaceAddress_(interfaceAddress), deadline_(deadline), paceMs_(paceMs) {
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without its stop signal a round could hold the end of the look: no search then.
  if (stopFd_ >= 0) thread_ = std::thread([this] { run(); });
}

SerialSearch::~SerialSearch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (stopFd_ >= 0) {
    const uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0) {
      // Full only when it is readable already.
    }
  }
  if (thread_.joinable()) thread_.join();
  if (stopFd_ >= 0) close(stopFd_);
}

uint64_t SerialSearch::found(linkSpec* where) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // where is written only after a find, so while the count is 0 the caller's linkSpec stays
  // unchanged.
  if (finds_ > 0 && where != nullptr) *where = where_;
  return finds_;
}

bool SerialSearch::pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void SerialSearch::run() {
  for (;;) {
    const aTime began = aTime_GetMonotonicMSTicks();
    // A round starts only if its full reply wait can end within kRoundOverrunMs of deadline_; the
    // thread then ends without a further round.
    if (began + aDISCOVERY_REPLY_TIMEOUT_MS > deadline_ + kRoundOverrunMs) return;
    linkSpec where{};
    Sought sought{serial_, &where, false};
    aDiscovery_EnumerateModulesUntil(kLinkTypeTCPIP, sMatch, &sought, interfaceAddress_, stopFd_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A round cut short by a stop is not counted, even if it saw the module.
      if (stopping_) return;
      if (sought.seen) {
        finds_++;
        where_ = where;
      }
    }
    if (sought.seen) Log::log(Log::DEBUG_Updater, "Module %08X answered discovery\n", serial_);
    const aTime spent = aTime_GetMonotonicMSTicks() - began;
    // Rounds are paced from their start, so a round that took longer than paceMs_ is followed at
    // once by the next one.
    if (spent < paceMs_ && !pause(static_cast<uint32_t>(paceMs_ - spent))) return;
  }
}

}  // namespace updater
