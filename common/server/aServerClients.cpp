// The broker's clients: connections, queues in turn, subscribers (aServerClients.h).
#include "common/server/aServerClients.h"

#include <algorithm>
#include <cstring>

#include "common/aUEI.h"
#include "common/server/aServerRecord.h"

namespace aserver {

namespace {

// [cmdSTREAM][enable][specifier][module, command, option, index: the 32-bit value]
constexpr uint8_t kStreamEnableLength = 7;

bool sStreamEnable(const aPacket* packet) {
  return packet->dataSize == kStreamEnableLength && packet->data[0] == cmdSTREAM &&
         packet->data[1] == aUEI_STREAM_ENABLE_SET;
}

// UEI framing: the option byte's code and its acknowledgement bits (GET and SET), the
// specifier's entity index and its error-reply bit.
constexpr uint8_t kOptionCode = 0x3F;
constexpr uint8_t kOptionAck = 0xC0;
constexpr uint8_t kEntityIndex = 0x1F;
constexpr uint8_t kErrorReply = 0x80;

// What the allocator adds to every block it hands out.
constexpr size_t kAllocation = 16;
// A frame's record in the frontend's queue; a frame too long to fit in it takes a block
// of its own, with a header.
constexpr size_t kFrameRecord = 64;
constexpr size_t kFrameHeader = 48;

}  // namespace

aPacket _moduleRefusal(const aPacket* request, uint8_t code) {
  const uint8_t data[4] = {request->data[0], static_cast<uint8_t>((request->data[1] & kOptionCode) | kOptionAck),
                           static_cast<uint8_t>(kErrorReply | (request->data[2] & kEntityIndex)), code};
  aPacket refusal;
  aPacket_Fill(&refusal, request->address, sizeof data, data);
  return refusal;
}

size_t aServerClients::frontendAllowance() {
  return aSERVER_FRONTEND_QUEUE * (kFrameRecord + aSERVER_FRONTEND_FRAME + kFrameHeader + kAllocation);
}

size_t aServerClients::writeRoom(const std::string& identity) const {
  aServerRequest longest;
  longest.identity = identity;
  longest.packets.reserve(limits_.writeChunks);
  return aServerQueue::cost(longest);
}

aServerLimits::aServerLimits() : perConnection(aServerClients::frontendAllowance()) {}

void _encodeTicket(const aServerTicket& ticket, uint8_t out[kServerTicketSize]) {
  std::memcpy(out, &ticket.connection, sizeof ticket.connection);
  std::memcpy(out + sizeof ticket.connection, &ticket.number, sizeof ticket.number);
}

bool _decodeTicket(const void* frame, size_t size, aServerTicket* ticket) {
  if (frame == nullptr || size != kServerTicketSize) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(frame);
  std::memcpy(&ticket->connection, bytes, sizeof ticket->connection);
  std::memcpy(&ticket->number, bytes + sizeof ticket->connection, sizeof ticket->number);
  return true;
}

// --- connections -------------------------------------------------------------------

void aServerClients::at(uint64_t nowMs) {
  if (nowMs > now_) now_ = nowMs;
}

void aServerClients::accepted(int fd, bool provisional) {
  if (fd < 0) return;
  // A descriptor is reused once its connection has ended; an end not reported ends here.
  auto it = byDescriptor_.find(fd);
  if (it != byDescriptor_.end()) endConnection(it->second);
  const uint64_t id = nextConnection_++;
  byDescriptor_[fd] = id;
  Connection& c = connections_[id];
  c.fd = fd;
  c.stamp = ++stamp_;
  c.since = now_;
  c.provisional = provisional;
  idleOf(c).insert({c.stamp, id});
}

void aServerClients::ended(int fd) {
  // The descriptor keeps naming the ended connection until the next one on it is
  // reported: a frame that was on its way when it ended is dropped, not taken for anyone.
  auto it = byDescriptor_.find(fd);
  if (it != byDescriptor_.end()) endConnection(it->second);
}

uint64_t aServerClients::connectionOn(int fd) {
  if (fd < 0) return 0;
  auto it = byDescriptor_.find(fd);
  if (it != byDescriptor_.end()) return it->second;
  accepted(fd);
  return byDescriptor_[fd];
}

bool aServerClients::isLive(uint64_t connection) const {
  return connection == 0 || connections_.count(connection) != 0;
}

uint64_t aServerClients::mayGiveWay() const {
  // Each set is in the order of idleness: only its first can be the one.
  uint64_t stamp = UINT64_MAX;
  uint64_t chosen = 0;
  if (!idleNew_.empty()) {
    const auto& [first, connection] = *idleNew_.begin();
    if (now_ >= connections_.at(connection).since + limits_.firstRequestMs) {
      stamp = first;
      chosen = connection;
    }
  }
  if (!idleServed_.empty()) {
    const auto& [first, connection] = *idleServed_.begin();
    if (first < stamp && now_ >= connections_.at(connection).since + limits_.servedPauseMs) chosen = connection;
  }
  return chosen;
}

uint64_t aServerClients::mayGiveWayAt() const {
  uint64_t at = UINT64_MAX;
  if (!idleNew_.empty()) at = connections_.at(idleNew_.begin()->second).since + limits_.firstRequestMs;
  if (!idleServed_.empty())
    at = std::min(at, connections_.at(idleServed_.begin()->second).since + limits_.servedPauseMs);
  return at;
}

int aServerClients::giveWay() {
  const uint64_t connection = mayGiveWay();
  if (connection == 0) return -1;
  const int fd = connections_.at(connection).fd;
  endConnection(connection);
  return fd;
}

bool aServerClients::isProvisional(uint64_t connection) const {
  auto it = connections_.find(connection);
  return it != connections_.end() && it->second.provisional;
}

void aServerClients::admit(uint64_t connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end() || !it->second.provisional) return;
  Connection& c = it->second;
  // A provisional connection holds nothing: it is in its idle set.
  provisional_.erase({c.stamp, connection});
  c.provisional = false;
  idleOf(c).insert({c.stamp, connection});
}

int aServerClients::refuse(uint64_t connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return -1;
  const int fd = it->second.fd;
  endConnection(connection);
  return fd;
}

int aServerClients::endOldestProvisional() {
  if (provisional_.empty()) return -1;
  return refuse(provisional_.begin()->second);
}

std::vector<int> aServerClients::expireProvisional() {
  std::vector<int> fds;
  // In the order of acceptance, which is that of their times: only the first can be due.
  while (!provisional_.empty()) {
    const uint64_t connection = provisional_.begin()->second;
    if (now_ < connections_.at(connection).since + limits_.provisionalGraceMs) break;
    fds.push_back(refuse(connection));
  }
  return fds;
}

void aServerClients::endConnection(uint64_t connection) {
  auto live = connections_.find(connection);
  if (live == connections_.end()) return;
  if (live->second.clients == 0) idleOf(live->second).erase({live->second.stamp, connection});
  connections_.erase(live);
  std::vector<uint64_t> gone;
  for (auto it = byKey_.lower_bound(Key{connection, std::string()}); it != byKey_.end() && it->first.connection == connection; ++it)
    gone.push_back(it->second);
  for (uint64_t id : gone) {
    auto client = clients_.find(id);
    if (client != clients_.end()) forget(client);
  }
}

void aServerClients::touch(uint64_t connection, bool asked) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  const bool idle = c.clients == 0;
  if (idle) idleOf(c).erase({c.stamp, connection});
  c.stamp = ++stamp_;
  c.since = now_;
  c.asked = c.asked || asked;
  if (idle) idleOf(c).insert({c.stamp, connection});
}

// --- clients -----------------------------------------------------------------------

aServerClients::Client& aServerClients::clientFor(uint64_t connection, const std::string& identity, uint64_t* id) {
  Key key{connection, identity};
  auto found = byKey_.find(key);
  if (found != byKey_.end()) {
    *id = found->second;
    return clients_.at(found->second);
  }
  *id = nextClient_++;
  byKey_.emplace(key, *id);
  auto live = connections_.find(connection);
  if (live != connections_.end() && live->second.clients++ == 0) idleOf(live->second).erase({live->second.stamp, connection});
  return clients_.try_emplace(*id, ledger_, *id, std::move(key)).first->second;
}

void aServerClients::forget(Clients::iterator it) {
  Client& c = it->second;
  if (c.subscribed) subscribers_--;
  auto live = connections_.find(c.key.connection);
  if (live != connections_.end() && --live->second.clients == 0)
    idleOf(live->second).insert({live->second.stamp, c.key.connection});
  byKey_.erase(c.key);
  clients_.erase(it);   // its queue and its write give their bytes back
}

aServerClients::Clients::iterator aServerClients::settle(Clients::iterator it) {
  const Client& c = it->second;
  // The client being served stays: what it asks meanwhile waits for its next turn.
  if (!c.queue.empty() || c.pool || c.subscribed || it->first == serving_) return std::next(it);
  auto after = std::next(it);
  forget(it);
  return after;
}

size_t aServerClients::holding(uint64_t connection, const std::string& identity) const {
  auto found = byKey_.find(Key{connection, identity});
  if (found == byKey_.end()) return 0;
  const Client& c = clients_.at(found->second);
  return c.queue.bytes() + (c.pool ? c.pool->room.bytes() : 0);
}

size_t aServerClients::queuedBytes(uint64_t connection, const std::string& identity) const {
  auto found = byKey_.find(Key{connection, identity});
  return found == byKey_.end() ? 0 : clients_.at(found->second).queue.bytes();
}

size_t aServerClients::keptWaiting(uint64_t connection, const std::string& identity) const {
  auto found = byKey_.find(Key{connection, identity});
  return found == byKey_.end() ? 0 : clients_.at(found->second).queue.kept();
}

size_t aServerClients::waiting(uint64_t connection, const std::string& identity) const {
  auto found = byKey_.find(Key{connection, identity});
  return found == byKey_.end() ? 0 : clients_.at(found->second).queue.size();
}

bool aServerClients::makeRoom(uint64_t asking, size_t adding, size_t rankedAdding) {
  const size_t mine = ledger_.ranked(asking) + rankedAdding;
  while (ledger_.total() + adding > limits_.budget) {
    bool shed = false;
    const aServerLedger::Ranking& ranking = ledger_.ranking();
    for (auto it = ranking.rbegin(); it != ranking.rend() && it->first > mine; ++it) {
      if (it->second == asking) continue;
      auto other = clients_.find(it->second);
      // Shedding changes the ranking: look again from the top.
      if (other != clients_.end() && other->second.queue.shedNewest()) {
        shed = true;
        break;
      }
    }
    if (!shed) return false;
  }
  return true;
}

aServerTaken aServerClients::take(uint64_t connection, const std::string& identity, const uint8_t* frame, size_t size,
                                  aPacket* reply) {
  aPacket* parsed = _zFrame_To_aPacket(frame, size);
  if (parsed == nullptr) return aServerTaken::malformed;
  const aPacket packet = *parsed;
  aPacket_Destroy(&parsed);
  if (!isLive(connection)) return aServerTaken::gone;
  admit(connection);
  touch(connection, /*asked*/ true);

  uint64_t id = 0;
  Client& c = clientFor(connection, identity, &id);
  // A stream the server can keep goes on to the device; one it cannot is refused in
  // its turn, as the module would refuse it, and never reaches the device.
  bool refuseStream = false;
  if (sStreamEnable(&packet) && !c.subscribed) {
    refuseStream = subscribers_ >= limits_.subscribers;
    if (!refuseStream) {
      c.subscribed = true;
      subscribers_++;
    }
  }
  aServerRequest request;
  request.identity = identity;
  const PoolStep step = pool(id, c, &packet, &request.packets);
  aServerTaken taken = aServerTaken::queued;
  if (step == PoolStep::held) {
    taken = aServerTaken::pooled;
  } else if (step == PoolStep::refused) {
    taken = aServerTaken::writeRefused;
    if (reply != nullptr) *reply = _moduleRefusal(&packet, aErrResource);
  } else if (step == PoolStep::run) {
    // Room was set aside for it at its first chunk: a write once begun is held whole.
    request.ticket = aServerTicket{connection, nextRequest_++};
    c.queue.push(std::move(request), /*kept*/ true);
  } else if (_isBlacklistedPacket(&packet)) {
    taken = aServerTaken::refused;
  } else if (c.queue.size() >= aSERVER_MAX_WAITING) {
    taken = aServerTaken::excess;
  } else {
    request.packets.push_back(packet);
    if (refuseStream) request.answer.push_back(_moduleRefusal(&packet, aErrResource));
    const size_t cost = aServerQueue::cost(request);
    // A client's first waiting request always gets in.
    if (!makeRoom(id, cost, cost) && !c.queue.empty()) {
      taken = aServerTaken::overBudget;
    } else {
      request.ticket = aServerTicket{connection, nextRequest_++};
      c.queue.push(std::move(request), /*kept*/ false);
    }
  }
  // The client being served takes its place again once it has been (done()).
  if (!c.queue.empty() && !c.inTurn && id != serving_) {
    c.inTurn = true;
    round_.push_back(id);
  }
  settle(clients_.find(id));
  return taken;
}

bool aServerClients::next(aServerRequest* out) {
  while (!round_.empty()) {
    const uint64_t id = round_.front();
    round_.pop_front();
    auto it = clients_.find(id);
    if (it == clients_.end()) continue;   // gone with its connection
    Client& c = it->second;
    c.inTurn = false;
    if (c.queue.empty()) {
      settle(it);
      continue;
    }
    *out = c.queue.pop();
    serving_ = id;
    return true;
  }
  return false;
}

void aServerClients::done() {
  auto it = clients_.find(serving_);
  serving_ = 0;
  if (it == clients_.end()) return;
  // Answered: as recent as a frame of its own, for the connections that give way.
  touch(it->second.key.connection, /*asked*/ false);
  if (!it->second.queue.empty() && !it->second.inTurn) {
    // Behind every client that asked while its request was being served.
    it->second.inTurn = true;
    round_.push_back(it->first);
  }
  settle(it);
}

bool aServerClients::wanted(const aServerTicket& ticket) const {
  return ticket.number >= answeredFrom_ && isLive(ticket.connection);
}

void aServerClients::flush() { answeredFrom_ = nextRequest_; }

void aServerClients::eachSubscriber(const std::function<bool(const std::string& identity)>& send) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!it->second.subscribed || send(it->second.key.identity)) {
      ++it;
      continue;
    }
    it->second.subscribed = false;
    subscribers_--;
    it = settle(it);
  }
}

}  // namespace aserver
