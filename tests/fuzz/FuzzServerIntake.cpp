// libFuzzer target: the link server broker's intake of client frames, as its clients
// record takes them (common/server/aServerClients.h), with connections coming and going,
// the worker serving one request at a time, and flushes. What must hold whatever the
// clients send:
// - only whole packets reach the worker (size = length byte + 2, at most 30 bytes),
//   never a client's route control, and several packets only as one byte-sequence write
//   (full continued chunks in sequence from 0, then a last chunk, one command);
// - a client's requests are served in the order it sent them, never after its
//   connection ended, and never more than aSERVER_MAX_WAITING of them wait;
// - while a client waits, no other client is served twice, and a client that was being
//   served when it began to wait is not served again before it (the turn goes round);
// - an answer is wanted only while its connection lives and no flush came after it;
// - the clients that enabled streaming first receive batches, up to the limit; a
//   further client's enable comes back in its turn as the module's refusal of a
//   stream it cannot serve ([5D][C1][0x80 | index][aErrResource]), never to the worker;
// - the requests and writes held stay within the budget, up to one request of each
//   client (a client's first request always gets in), and connections take none of it;
// - a request is dropped for the budget only when its client would hold the most, and
//   one of another client is shed only when that client held more;
// - a client's only waiting request is never shed, nor a byte-sequence write once begun
//   (a write is refused only at its first chunk, only when there is no room for it, and
//   then with the module's error reply);
// - a frame from a connection that has ended is dropped;
// - the connection that gives way past the cap holds nothing (no request waiting or
//   being served, no write, no subscription), is no longer kept (it asked nothing for
//   the first request's time since its acceptance, or nothing was taken from it or
//   answered to it for the served pause), and is no provisional one;
// - a provisional connection (accepted past the served places) is served once it asks
//   (the broker admits it first), and one that has not asked goes once its grace is
//   over, never before, and all of those then.
//
// Input: a first byte that chooses the limits (even: the server's own; odd: a budget of
// 64 bytes per step of its upper six bits, writes of at most 4 chunks when bit 1 is
// set, and 1 to 4 subscribers),
// then a list of operations, each a byte (its low 3 bits the operation) and its
// arguments: accept (provisional with bit 6) or end a connection on descriptor d (0..7),
// a frame of n bytes from (descriptor, identity 0..3), the worker takes the next request
// (the one it had is done first), the worker is done, flush, and (with the high bit of a
// done) the clock moves on by 0 to 15 s (bits 3..6), a connection gives way and the
// provisional ones whose grace is over go.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/server/aServer.h"
#include "common/server/aServerClients.h"

namespace {

using aserver::aServerClients;
using aserver::aServerRequest;
using aserver::aServerTaken;
using Client = std::pair<uint64_t, std::string>;   // connection, identity

void check(bool ok) {
  if (!ok) std::abort();
}

// From the link byte protocol and the UEI framing, not from the server's helpers.
bool isUeiCommand(uint8_t command) {
  static const std::set<uint8_t> notUei = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  return notUei.count(command) == 0;
}
bool isUeiPayload(const aPacket& p) { return p.dataSize > 0 && isUeiCommand(p.data[0]); }
bool continues(const aPacket& p) {
  return isUeiPayload(p) && (p.dataSize == 27 || p.dataSize == 28) && (p.data[p.dataSize - 1] & 0x80) != 0;
}

bool isStreamEnable(const uint8_t* frame, size_t n) {
  return n == 9 && frame[1] == 7 && frame[2] == 0x5D && frame[3] == 0x81;
}

// The module's refusal of a UEI request it cannot serve (a stream, a write): its
// command, its option code with both acknowledgement bits, the error bit with its
// entity index, and aErrResource.
std::vector<uint8_t> refusalOf(const aPacket& request) {
  return {request.address, 4, request.data[0], static_cast<uint8_t>((request.data[1] & 0x3F) | 0xC0),
          static_cast<uint8_t>(0x80 | (request.data[2] & 0x1F)), 30};
}

std::vector<uint8_t> wire(const aPacket& p) {
  std::vector<uint8_t> out = {p.address, p.dataSize};
  out.insert(out.end(), p.data, p.data + p.dataSize);
  return out;
}

void checkRequest(const aServerRequest& r, size_t writeChunks) {
  check(!r.packets.empty());
  for (const aPacket& p : r.packets) check(p.dataSize <= 28);
  if (r.packets.size() == 1) {
    const aPacket& p = r.packets[0];
    check(!(p.address == 0xAF && p.dataSize == 1));
    return;
  }
  check(r.packets.size() <= writeChunks);
  for (size_t i = 0; i < r.packets.size(); i++) {
    const aPacket& p = r.packets[i];
    check(p.dataSize >= 3 && std::memcmp(p.data, r.packets[0].data, 3) == 0);
    check((p.data[p.dataSize - 1] & 0x7F) == (i & 0x7F));
    check(continues(p) == (i + 1 < r.packets.size()));
  }
  check(r.packets[0].dataSize == 28);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  aserver::aServerLimits limits;
  if (size > 0 && (data[0] & 1) != 0) {
    // A budget of a few requests; writes of at most 4 chunks (bit 1) or the server's own
    // (which then never fit).
    limits.budget = 64u * (data[0] >> 2);
    if ((data[0] & 2) != 0) limits.writeChunks = 4;
    limits.perConnection = 128;
    limits.subscribers = 1 + ((data[0] >> 2) & 3);
  }
  aServerClients clients(limits);
  const size_t room = clients.writeRoom("a");
  // The most one request of one packet (with an answer) is counted at: the slack the
  // budget allows each client.
  aServerRequest one;
  one.identity = "a";
  one.packets.resize(1);
  one.answer.resize(1);
  const size_t single = aserver::aServerQueue::cost(one);
  std::set<Client> subscribed;                     // as the clients record must have them
  std::set<uint64_t> refusedTickets;               // stream enables it must refuse
  std::map<int, uint64_t> live;                   // descriptor -> connection, as reported
  std::map<Client, uint64_t> lastServed;          // a client's last ticket served
  std::map<Client, std::set<Client>> passedBy;    // clients served while this one waits
  std::vector<aserver::aServerTicket> served;
  uint64_t queued = 0;                             // requests queued so far: the last ticket's number
  uint64_t answeredFrom = 0;                       // answers to earlier tickets are dropped (flush)
  std::set<uint64_t> ended;
  // Each connection's last frame, answer or acceptance by the clock, and whether it has
  // asked anything.
  uint64_t clock = 0;
  std::map<uint64_t, std::pair<uint64_t, bool>> activity;
  std::map<uint64_t, uint64_t> provisional;        // connection -> its acceptance, by the clock
  auto answered = [&](uint64_t connection) {
    auto it = activity.find(connection);
    if (it != activity.end()) it->second.first = clock;
  };
  bool serving = false;
  Client served1;                                  // whose request the worker has
  size_t at = size > 0 ? 1 : 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  auto forgetEnded = [&]() {
    for (auto it = subscribed.begin(); it != subscribed.end();)
      it = ended.count(it->first) ? subscribed.erase(it) : std::next(it);
  };
  while (at < size) {
    std::map<Client, size_t> waitingBefore;
    for (const auto& [fdLive, connection] : live)
      for (char k = 'a'; k <= 'd'; k++) waitingBefore[{connection, std::string(1, k)}] = clients.waiting(connection, std::string(1, k));
    const uint8_t op = next();
    const int fd = (op >> 3) & 7;
    switch (op & 7) {
      case 0:
        if (live.count(fd)) {
          ended.insert(live[fd]);
          provisional.erase(live[fd]);
        }
        clients.accepted(fd, (op & 0x40) != 0);
        live[fd] = clients.connectionOn(fd);
        activity[live[fd]] = {clock, false};
        if ((op & 0x40) != 0) provisional[live[fd]] = clock;
        forgetEnded();
        break;
      case 1:
        if (live.count(fd)) {
          ended.insert(live[fd]);
          provisional.erase(live[fd]);
        }
        live.erase(fd);
        clients.ended(fd);
        forgetEnded();
        break;
      case 2:
      case 3:
      case 4: {
        const std::string identity(1, static_cast<char>('a' + (op >> 6)));
        const size_t n = next() % 41;
        uint8_t frame[40];
        for (size_t i = 0; i < n; i++) frame[i] = next();
        const uint64_t connection = clients.connectionOn(fd);
        if (connection != 0) activity.try_emplace(connection, clock, false);
        // A descriptor not reported yet (or given way) gets a connection of its own.
        if (!live.count(fd) && connection != 0 && clients.isLive(connection)) live[fd] = connection;
        const bool gone = !live.count(fd) || live[fd] != connection;
        const Client who{connection, identity};
        const size_t queuedBefore = clients.queuedBytes(connection, identity);
        struct Was {
          size_t waiting, queued, kept;
        };
        std::map<Client, Was> before;
        for (const auto& [fdLive, other] : live)
          for (char k = 'a'; k <= 'd'; k++) {
            const std::string id(1, k);
            before[{other, id}] = {clients.waiting(other, id), clients.queuedBytes(other, id), clients.keptWaiting(other, id)};
          }
        const bool wellFormed = !(n < 2 || n > 30 || frame[1] + 2u != n);
        // A provisional connection that asks is admitted first, as the broker does.
        check(clients.isProvisional(connection) == (provisional.count(connection) == 1));
        if (provisional.erase(connection) == 1) clients.admit(connection);
        bool refuse = false;
        if (!gone && wellFormed && isStreamEnable(frame, n) && subscribed.count(who) == 0) {
          refuse = subscribed.size() >= limits.subscribers;
          if (!refuse) subscribed.insert(who);
        }
        aPacket reply;
        std::memset(&reply, 0, sizeof reply);
        const aServerTaken taken = clients.take(connection, identity, frame, n, &reply);
        if (!gone && wellFormed) {
          auto& [since, asked] = activity.at(connection);
          since = clock;
          asked = true;
        }
        check((taken == aServerTaken::malformed) == !wellFormed);
        check((taken == aServerTaken::gone) == (wellFormed && gone));
        if (taken == aServerTaken::queued) queued++;
        if (taken == aServerTaken::queued && refuse) refusedTickets.insert(queued);
        check(clients.waiting(connection, identity) <= aSERVER_MAX_WAITING + 1);
        check(clients.subscriberCount() <= limits.subscribers);
        check(clients.subscriberCount() == subscribed.size());
        // Within the budget, up to one request of each client; connections take none.
        check(clients.requestBytes() <= limits.budget + clients.clientCount() * single);
        check(clients.held() == clients.requestBytes() + live.size() * limits.perConnection);
        for (const auto& [other, was] : before) {
          if (other == who) continue;
          const size_t now = clients.waiting(other.first, other.second);
          // A client's only waiting request, and a write once begun, are never shed.
          check(now >= std::min<size_t>(was.waiting, 1));
          check(clients.keptWaiting(other.first, other.second) == was.kept);
          // Another client's request is shed only when that client held more.
          if (now < was.waiting) check(was.queued > queuedBefore);
        }
        if (taken == aServerTaken::overBudget) {
          // Dropped for the budget only when its client would hold the most, and never
          // its first.
          check(queuedBefore > 0);
          for (const auto& [fdLive, other] : live)
            for (char k = 'a'; k <= 'd'; k++)
              if (!(Client{other, std::string(1, k)} == who))
                check(clients.queuedBytes(other, std::string(1, k)) <= queuedBefore + single);
        }
        if (taken == aServerTaken::writeRefused) {
          // Only a write's first chunk, only for want of room (or of a place in the
          // queue), and with the module's refusal.
          check(n == 30 && frame[1] == 28 && isUeiCommand(frame[2]) && frame[29] == 0x80);
          check(clients.waiting(connection, identity) >= aSERVER_MAX_WAITING ||
                clients.requestBytes() + clients.writeRoom(identity) > limits.budget);
          aPacket chunk;
          aPacket_Fill(&chunk, frame[0], frame[1], frame + 2);
          check(wire(reply) == refusalOf(chunk));
        }
        // A write begun holds the room for its whole run.
        if (taken == aServerTaken::pooled && n == 30 && frame[1] == 28 && isUeiCommand(frame[2]) && frame[29] == 0x80)
          check(clients.holding(connection, identity) >= clients.queuedBytes(connection, identity) + room);
        break;
      }
      case 5: {
        if (serving) {
          clients.done();
          answered(served1.first);
        }
        serving = false;
        aServerRequest r;
        if (!clients.next(&r)) break;
        checkRequest(r, limits.writeChunks);
        // The server's own answer: only the refusal of a stream it cannot serve.
        if (!r.answer.empty()) {
          check(refusedTickets.count(r.ticket.number) == 1);
          check(r.packets.size() == 1 && r.answer.size() == 1);
          check(wire(r.answer[0]) == refusalOf(r.packets[0]));
        } else {
          // A refused enable that went out was a chunk of a byte-sequence write.
          check(refusedTickets.count(r.ticket.number) == 0 || r.packets.size() > 1);
        }
        check(ended.count(r.ticket.connection) == 0);
        const Client who{r.ticket.connection, r.identity};
        auto last = lastServed.find(who);
        check(last == lastServed.end() || last->second < r.ticket.number);
        lastServed[who] = r.ticket.number;
        // Everybody still waiting has now been passed over by this client once more.
        for (auto& [waiter, by] : passedBy) {
          if (waiter == who || clients.waiting(waiter.first, waiter.second) == 0) continue;
          check(by.insert(who).second);
        }
        passedBy.erase(who);
        for (auto it = passedBy.begin(); it != passedBy.end();)
          it = clients.waiting(it->first.first, it->first.second) == 0 ? passedBy.erase(it) : std::next(it);
        serving = true;
        served1 = who;
        check(r.ticket.number >= 1 && r.ticket.number <= queued);
        check(clients.wanted(r.ticket) == (r.ticket.number >= answeredFrom));
        served.push_back(r.ticket);
        break;
      }
      case 6:
        clients.flush();
        answeredFrom = queued + 1;
        for (const auto& t : served) check(!clients.wanted(t));
        break;
      default:
        if ((op & 0x80) != 0) {
          // A connection gives way: one that holds nothing and is kept no longer.
          clock += ((op >> 3) & 15) * 1000u;
          clients.at(clock);
          const std::vector<int> expired = clients.expireProvisional();
          for (int gone : expired) {
            check(live.count(gone) == 1 && provisional.count(live[gone]) == 1);
            check(clock >= provisional[live[gone]] + limits.provisionalGraceMs);
            check(!clients.isLive(live[gone]));
            ended.insert(live[gone]);
            provisional.erase(live[gone]);
            live.erase(gone);
          }
          for (const auto& [connection, since] : provisional) check(clock < since + limits.provisionalGraceMs);
          forgetEnded();
          const int gave = clients.giveWay();
          if (gave < 0) break;
          check(live.count(gave) == 1);
          const uint64_t connection = live[gave];
          check(provisional.count(connection) == 0);
          check(!clients.isLive(connection));
          const auto& [since, asked] = activity.at(connection);
          check(clock >= since + (asked ? limits.servedPauseMs : limits.firstRequestMs));
          for (char k = 'a'; k <= 'd'; k++) {
            const Client c{connection, std::string(1, k)};
            check(waitingBefore[c] == 0 && subscribed.count(c) == 0 && !(serving && served1 == c));
          }
          ended.insert(connection);
          live.erase(gave);
          forgetEnded();
          break;
        }
        if (serving) {
          clients.done();
          answered(served1.first);
        }
        serving = false;
        for (const auto& t : served)
          if (ended.count(t.connection)) check(!clients.wanted(t));
        break;
    }
    check(clients.provisionalCount() == provisional.size());
    // A wait ends when nothing of the client waits any more (served, dropped for the
    // budget, or gone with its connection); a client waiting enters the round of those
    // that must not be passed twice.
    for (auto it = passedBy.begin(); it != passedBy.end();)
      it = clients.waiting(it->first.first, it->first.second) == 0 ? passedBy.erase(it) : std::next(it);
    for (const auto& [fdLive, connection] : live)
      for (char c = 'a'; c <= 'd'; c++) {
        const Client k{connection, std::string(1, c)};
        if (clients.waiting(k.first, k.second) == 0 || passedBy.count(k)) continue;
        // Begins to wait now: the client being served has had its turn before it.
        passedBy[k];
        if (serving && !(served1 == k)) passedBy[k].insert(served1);
      }
  }
  return 0;
}
