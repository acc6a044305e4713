/*
 * Keeps one process-wide multiset of address and port pairs behind a mutex: Add inserts an entry,
 * Remove erases at most one matching entry, and Has reports whether any copy remains.
 */
#include "common/transport/aOwnClientEnds.h"

#include <mutex>
#include <set>
#include <utility>

namespace {

struct Ends {
  std::mutex lock;
  std::multiset<std::pair<uint32_t, uint16_t>> ends;
};

// Never destroyed: streams closed by exit handlers still remove their ends.
Ends& sEnds() {
  static Ends* ends = new Ends;
  return *ends;
}

}  // namespace

void aOwnClientEnds_Add(uint32_t address, uint16_t port) {
  Ends& e = sEnds();
  std::lock_guard<std::mutex> hold(e.lock);
  e.ends.insert({address, port});
}

void aOwnClientEnds_Remove(uint32_t address, uint16_t port) {
  Ends& e = sEnds();
  std::lock_guard<std::mutex> hold(e.lock);
  auto it = e.ends.find({address, port});
  // Erasing by iterator drops a single copy, so an end added twice stays present until it is
  // removed twice.
  if (it != e.ends.end()) e.ends.erase(it);
}

bool aOwnClientEnds_Has(uint32_t address, uint16_t port) {
  Ends& e = sEnds();
  std::lock_guard<std::mutex> hold(e.lock);
  return e.ends.count({address, port}) != 0;
}
