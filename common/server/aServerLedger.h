#pragma once
// The bytes the link server holds for its clients, kept by structure. Whatever holds
// bytes for a client (its queue of waiting requests, the room set aside for its
// byte-sequence write) does so through an aServerHolding, which tells the ledger of
// every change as it happens and gives its bytes back when it goes: no caller adjusts a
// count by hand, and nothing is forgotten when a client or its connection goes.
//
// Two kinds of holding: a ranked one (a client's queue) is what "the client that holds
// the most" is judged by; an unranked one (room set aside) counts in the total only.
#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

namespace aserver {

class aServerLedger {
 public:
  aServerLedger() = default;
  aServerLedger(const aServerLedger&) = delete;
  aServerLedger& operator=(const aServerLedger&) = delete;

  // Every holding together.
  size_t total() const { return total_; }
  // A client's ranked bytes (0 when it holds none).
  size_t ranked(uint64_t client) const;
  // (ranked bytes, client) of every client that holds any, the least first.
  using Ranking = std::set<std::pair<size_t, uint64_t>>;
  const Ranking& ranking() const { return ranking_; }

 private:
  friend class aServerHolding;
  void change(uint64_t client, bool ranked, size_t from, size_t to);

  size_t total_ = 0;
  std::unordered_map<uint64_t, size_t> ranked_;
  Ranking ranking_;
};

// Bytes one client holds in a ledger, for as long as this object lives.
class aServerHolding {
 public:
  aServerHolding(aServerLedger& ledger, uint64_t client, bool ranked)
      : ledger_(ledger), client_(client), ranked_(ranked) {}
  ~aServerHolding() { set(0); }
  aServerHolding(const aServerHolding&) = delete;
  aServerHolding& operator=(const aServerHolding&) = delete;

  void set(size_t bytes) {
    if (bytes == bytes_) return;
    ledger_.change(client_, ranked_, bytes_, bytes);
    bytes_ = bytes;
  }
  void add(size_t bytes) { set(bytes_ + bytes); }
  void remove(size_t bytes) { set(bytes_ - bytes); }
  size_t bytes() const { return bytes_; }

 private:
  aServerLedger& ledger_;
  const uint64_t client_;
  const bool ranked_;
  size_t bytes_ = 0;
};

}  // namespace aserver
