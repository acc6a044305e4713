#pragma once
// The broker's clients: which connections the frontend has, what each client has
// waiting, whose turn it is at the worker, the byte-sequence writes being gathered and
// who receives stream batches. Plain state of the broker's thread, with no socket in it:
// the broker (aServerBroker.cpp) moves the frames and tells this record what came.
//
// A client is one connection (as the frontend's monitor reports it, by descriptor) with
// the identity its frames carry. Its state dies with the connection: a request it left
// is not served, a frame that comes after its end is dropped, an answer that comes for
// it is dropped even when a new connection has taken the same identity, and it leaves
// the subscribers at once.
//
// Fair share: every client has a queue of its own, at most aSERVER_MAX_WAITING long
// (more is dropped), and the worker takes one request at a time from the clients in
// turn (round robin), so that a request waits for at most one request of each other
// client that has requests waiting. That is the whole promise: it does not make a round
// short (a round with many clients whose requests go unanswered is long, aServer.h).
//
// Memory: the requests waiting and the byte-sequence writes being gathered share one
// budget (aSERVER_MEMORY_BUDGET), counted by structure (aServerLedger.h: each queue
// counts its own bytes). Connections take none of it: they are bounded by their number
// (the broker's cap, aServer.h), each with what the frontend may hold for it. Past the
// budget the client that holds the most loses its newest request first, and a new
// request is dropped when its own client would hold the most; but a client's only
// waiting request is never shed, nor a byte-sequence write once begun: a write sets aside
// room for its longest possible run at its first chunk, or is refused whole there with
// the module's error reply.
//
// Connections past the cap: only one that holds nothing (no request waiting or being
// served, no write being gathered, no subscription) and is no longer kept may give way:
// one that has asked something is kept until aServerLimits::servedPauseMs after its last
// frame or answer, one that has asked nothing yet until firstRequestMs after its
// acceptance. Of those that may, the longest idle goes first. A connection accepted
// while the served places are full is provisional: it never gives way, it waits for its
// first frame, when the broker admits it (making room) or refuses it, and it is ended
// once provisionalGraceMs have passed without one. Time is the broker's clock, handed in
// with at(). The connections of the server's own process (its owner's client link) come
// through an in-process endpoint: they have no descriptor (connection 0), are not
// counted and never give way.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/aPacket.h"
#include "common/server/aServer.h"
#include "common/server/aServerLedger.h"
#include "common/server/aServerQueue.h"

namespace aserver {

constexpr size_t kServerTicketSize = 16;
void _encodeTicket(const aServerTicket& ticket, uint8_t out[kServerTicketSize]);
// False when the frame is no ticket.
bool _decodeTicket(const void* frame, size_t size, aServerTicket* ticket);

// The module's error reply to a UEI request it cannot serve:
// [command][its option code with the acknowledgement bits][0x80 | index][code].
aPacket _moduleRefusal(const aPacket* request, uint8_t code);

// What became of a frame from a client.
enum class aServerTaken {
  malformed,     // no packet (size and length byte disagree, or out of bounds): dropped
  refused,       // route control from a client: dropped
  gone,          // its connection has ended: dropped
  queued,        // waits for its turn
  pooled,        // a chunk of a byte-sequence write, kept until its last chunk (or dropped with its write)
  writeRefused,  // the first chunk of a write there is no room for: the write is refused
                 // whole, and the module's error reply goes to the client at once
  excess,        // the client had aSERVER_MAX_WAITING requests waiting already: dropped
  overBudget,    // the budget was spent and this client would hold the most: dropped
};

// One client's byte-sequence write being gathered, so that its chunks reach the device
// as one run with no other client's packet between them. While it is gathered it holds
// the room its longest possible run takes (aServerClients::writeRoom) in the ledger.
struct aServerPool {
  aServerPool(aServerLedger& ledger, uint64_t client) : room(ledger, client, /*ranked*/ false) {}
  uint8_t head[3] = {};           // command, option, specifier: what every chunk carries
  std::vector<aPacket> packets;   // copies, in arrival order (none once broken)
  uint8_t sequence = 0;           // of the last chunk taken
  uint32_t timeToLive = 2000;     // lowered by every UEI payload from any client
  bool broken = false;            // out of sequence, too long or refused: dropped whole
  aServerHolding room;
};

// What the clients may hold together.
struct aServerLimits {
  size_t budget = aSERVER_MEMORY_BUDGET;   // bytes, for the requests waiting and the writes
  size_t perConnection;                    // what the frontend may hold for a connection
  size_t subscribers = aSERVER_MAX_SUBSCRIBERS;
  uint64_t servedPauseMs = aSERVER_SERVED_PAUSE_MS;     // a connection that asked is kept this long idle
  uint64_t firstRequestMs = aSERVER_FIRST_REQUEST_MS;   // one that has not asked yet, this long
  uint64_t provisionalGraceMs = aSERVER_PROVISIONAL_GRACE_MS;   // a provisional one waits this long for its first frame
  size_t writeChunks = aSERVER_MAX_CONTINUED;     // of a byte-sequence write, at most
  aServerLimits();
};

class aServerClients {
 public:
  // What the frontend may hold for a connection: its queue of aSERVER_FRONTEND_QUEUE
  // frames of up to aSERVER_FRONTEND_FRAME bytes.
  static size_t frontendAllowance();
  // The room a byte-sequence write sets aside at its first chunk: what its longest run
  // (aServerLimits::writeChunks) costs once it waits as a request.
  size_t writeRoom(const std::string& identity) const;

  explicit aServerClients(const aServerLimits& limits = aServerLimits()) : limits_(limits) {}
  aServerClients(const aServerClients&) = delete;
  aServerClients& operator=(const aServerClients&) = delete;

  // The broker's clock (milliseconds, never going back): what happens from now on
  // happens at nowMs.
  void at(uint64_t nowMs);
  // The frontend's connections as its monitor reports them; provisional: accepted
  // while the served places were full.
  void accepted(int fd, bool provisional = false);
  void ended(int fd);
  // The connection a frame came on (its ZMQ_SRCFD; 0 for a negative one): the last one
  // reported on that descriptor, live or ended. A descriptor the monitor has not reported
  // yet gets a connection of its own (served).
  uint64_t connectionOn(int fd);
  bool isLive(uint64_t connection) const;
  size_t connectionCount() const { return connections_.size(); }
  size_t provisionalCount() const { return provisional_.size(); }
  size_t servedCount() const { return connections_.size() - provisional_.size(); }
  bool isProvisional(uint64_t connection) const;
  // A provisional connection that asks becomes a served one (the broker has made room;
  // take() does it too).
  void admit(uint64_t connection);
  // Ends a connection (a provisional one that asked while none could give way) and
  // returns its descriptor for the frontend to end; -1 when it is not live.
  int refuse(uint64_t connection);
  // Past the cap: the longest idle of the served connections that may give way (they
  // hold nothing and are kept no longer) is ended here and its descriptor returned for
  // the frontend to end; -1 when none may.
  int giveWay();
  // The earliest time at which a served connection may give way (now or earlier when
  // one may already); UINT64_MAX while every served connection holds something.
  uint64_t mayGiveWayAt() const;
  // The oldest provisional connection is ended here and its descriptor returned; -1
  // when there is none.
  int endOldestProvisional();
  // Every provisional connection accepted provisionalGraceMs ago or earlier (none of
  // them has asked) is ended here; their descriptors.
  std::vector<int> expireProvisional();

  // A frame from a client. *reply receives the module's error reply that goes to the
  // client at once (writeRefused); may be null when the caller sends none.
  aServerTaken take(uint64_t connection, const std::string& identity, const uint8_t* frame, size_t size,
                    aPacket* reply = nullptr);
  // The next request, one client after the other; false when nobody waits. done() says
  // that it has been served (its answer has gone to the client): its client's next turn
  // comes after every client that asked meanwhile.
  bool next(aServerRequest* out);
  void done();
  // Whether the answer to a ticket still goes to its client: not once its connection
  // ended, nor when it was taken before a flush.
  bool wanted(const aServerTicket& ticket) const;
  // Answers to every request taken so far are dropped (the requests still reach the
  // device, and the worker still waits for their answers, which would otherwise be
  // taken for the answers to the requests after them).
  void flush();

  // Calls send for every subscriber's identity; send returns false for a client that
  // is gone, which then leaves the subscribers.
  void eachSubscriber(const std::function<bool(const std::string& identity)>& send);
  size_t subscriberCount() const { return subscribers_; }
  // Requests waiting, of one client (for tests).
  size_t waiting(uint64_t connection, const std::string& identity) const;
  size_t clientCount() const { return clients_.size(); }
  // Bytes of the requests and writes (within the budget), and with them what the
  // frontend may hold for the live connections.
  size_t requestBytes() const { return ledger_.total(); }
  size_t held() const { return ledger_.total() + connections_.size() * limits_.perConnection; }
  // Of one client: the bytes of its waiting requests; those and the room its write sets
  // aside; its waiting requests that are never shed (writes).
  size_t queuedBytes(uint64_t connection, const std::string& identity) const;
  size_t holding(uint64_t connection, const std::string& identity) const;
  size_t keptWaiting(uint64_t connection, const std::string& identity) const;

 private:
  struct Key {
    uint64_t connection;
    std::string identity;
    bool operator<(const Key& o) const {
      return connection != o.connection ? connection < o.connection : identity < o.identity;
    }
  };
  struct Client {
    Client(aServerLedger& ledger, uint64_t id, Key k) : key(std::move(k)), queue(ledger, id) {}
    Key key;
    aServerQueue queue;
    std::unique_ptr<aServerPool> pool;
    bool subscribed = false;
    bool inTurn = false;   // in the round
  };
  struct Connection {
    int fd = -1;
    uint64_t stamp = 0;    // order of its last frame or answer (or its acceptance)
    uint64_t since = 0;    // when that was, by the clock
    bool asked = false;    // it has sent a frame
    bool provisional = false;   // accepted past the served places, waiting for its first frame
    size_t clients = 0;    // client records it has: none means it holds nothing
  };
  enum class PoolStep { notTaken, held, refused, run };

  using Clients = std::unordered_map<uint64_t, Client>;
  Client& clientFor(uint64_t connection, const std::string& identity, uint64_t* id);
  // A client with nothing left (nothing waiting, no write, no subscription, not being
  // served) goes.
  Clients::iterator settle(Clients::iterator it);
  void forget(Clients::iterator it);
  void endConnection(uint64_t connection);
  // Its last frame (asked) or answer was now.
  void touch(uint64_t connection, bool asked);
  // The set a connection that holds nothing is in.
  std::set<std::pair<uint64_t, uint64_t>>& idleOf(const Connection& c) {
    return c.provisional ? provisional_ : c.asked ? idleServed_ : idleNew_;
  }
  // The connection that may give way now (the longest idle of those no longer kept); 0
  // when none may.
  uint64_t mayGiveWay() const;
  // aServerPool.cpp: gathers a byte-sequence write; on run the whole write is in *run.
  PoolStep pool(uint64_t id, Client& c, const aPacket* packet, std::vector<aPacket>* run);
  void agePools(uint64_t keep);
  // The write is dropped whole, up to its last chunk.
  static void breakPool(aServerPool& pool);
  // Room in the budget for adding bytes (of which rankedAdding count for the client that
  // asks): other clients that hold more than it then would lose their newest requests;
  // false when there is not enough to shed from them.
  bool makeRoom(uint64_t asking, size_t adding, size_t rankedAdding);

  aServerLimits limits_;
  // Before everything that holds bytes in it: it outlives them.
  aServerLedger ledger_;

  std::unordered_map<uint64_t, Connection> connections_;   // the live ones
  // (stamp, connection) of the live ones that hold nothing, oldest first: those that have
  // asked something, those that have not yet, and the provisional ones.
  std::set<std::pair<uint64_t, uint64_t>> idleServed_;
  std::set<std::pair<uint64_t, uint64_t>> idleNew_;
  std::set<std::pair<uint64_t, uint64_t>> provisional_;
  std::unordered_map<int, uint64_t> byDescriptor_;         // the last connection on each descriptor
  uint64_t nextConnection_ = 1;
  uint64_t stamp_ = 0;
  uint64_t now_ = 0;

  Clients clients_;                  // by client number
  std::map<Key, uint64_t> byKey_;
  uint64_t nextClient_ = 1;
  std::deque<uint64_t> round_;       // client numbers in turn; a gone client is skipped
  uint64_t serving_ = 0;             // the client whose request is at the worker
  size_t subscribers_ = 0;

  uint64_t nextRequest_ = 1;
  uint64_t answeredFrom_ = 0;        // answers to earlier requests are dropped (flush)
};

}  // namespace aserver
