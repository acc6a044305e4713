// The bytes the link server holds for its clients (aServerLedger.h).
#include "common/server/aServerLedger.h"

namespace aserver {

size_t aServerLedger::ranked(uint64_t client) const {
  auto it = ranked_.find(client);
  return it == ranked_.end() ? 0 : it->second;
}

// Moves a holding from `from` to `to` bytes in the total and, if ranked, in the client's count;
// e.g. was 10, from 4, to 0 gives 6, replacing {10, client} with {6, client} in the ranking.
void aServerLedger::change(uint64_t client, bool ranked, size_t from, size_t to) {
  total_ = total_ - from + to;
  if (!ranked) return;
  auto it = ranked_.find(client);
  const size_t was = it == ranked_.end() ? 0 : it->second;
  const size_t now = was - from + to;
  if (was != 0) ranking_.erase({was, client});
  // A client left with no ranked bytes leaves both the map and the ranking.
  if (now == 0) {
    if (it != ranked_.end()) ranked_.erase(it);
    return;
  }
  ranked_[client] = now;
  ranking_.insert({now, client});
}

}  // namespace aserver
