#pragma once
// A client's requests waiting for their turn at the worker, oldest first. The queue
// counts its own bytes in the ledger (aServerLedger.h) as it grows and shrinks: a
// request is counted from the moment it is pushed to the moment it is popped or shed,
// and a queue that goes gives back what it held.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/aPacket.h"
#include "common/server/aServerLedger.h"

namespace aserver {

// Which request an answer belongs to. It travels with the request through the worker
// and back, beside the client's identity.
struct aServerTicket {
  uint64_t connection = 0;   // 0: a connection whose descriptor is unknown
  uint64_t number = 0;       // the request's number, in the order requests were taken
};

// A request waiting for its turn at the worker.
struct aServerRequest {
  std::string identity;
  aServerTicket ticket;
  std::vector<aPacket> packets;   // one, or the chunks of one byte-sequence write
  // The server's own answer, sent in the request's turn instead of asking the device
  // (a stream enable it cannot serve); empty for a request for the device.
  std::vector<aPacket> answer;
};

class aServerQueue {
 public:
  // What a request is counted at: its place in the queue, its packets and answer, and
  // an identity too long for the string to keep in itself, with what the allocator adds.
  static size_t cost(const aServerRequest& request);

  aServerQueue(aServerLedger& ledger, uint64_t client) : holding_(ledger, client, /*ranked*/ true) {}

  // kept: never shed (a byte-sequence write, which the server holds whole once begun).
  void push(aServerRequest request, bool kept);
  // The oldest request, taken out. The queue must not be empty.
  aServerRequest pop();
  // Drops the newest request that may be shed, to make room for others: never the
  // oldest (a client's only waiting request is never shed), never one kept. False when
  // there is none.
  bool shedNewest();

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  size_t bytes() const { return holding_.bytes(); }
  // Requests waiting that are never shed.
  size_t kept() const { return kept_; }

 private:
  struct Entry {
    aServerRequest request;
    size_t cost;
    bool kept;
  };
  std::deque<Entry> entries_;
  size_t kept_ = 0;
  aServerHolding holding_;
};

}  // namespace aserver
