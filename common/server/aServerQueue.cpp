// A client's waiting requests, counting their own bytes (aServerQueue.h).
#include "common/server/aServerQueue.h"

#include <utility>

namespace aserver {

namespace {

// What the allocator adds to every block it hands out.
constexpr size_t kAllocation = 16;

}  // namespace

size_t aServerQueue::cost(const aServerRequest& request) {
  size_t bytes = sizeof(Entry) + kAllocation;   // its place in the queue
  if (request.packets.capacity() != 0) bytes += request.packets.capacity() * sizeof(aPacket) + kAllocation;
  if (request.answer.capacity() != 0) bytes += request.answer.capacity() * sizeof(aPacket) + kAllocation;
  // An identity longer than the string keeps in itself has a block of its own.
  if (request.identity.size() >= sizeof(std::string)) bytes += request.identity.size() + 1 + kAllocation;
  return bytes;
}

void aServerQueue::push(aServerRequest request, bool kept) {
  const size_t bytes = cost(request);
  entries_.push_back(Entry{std::move(request), bytes, kept});
  kept_ += kept;
  holding_.add(bytes);
}

aServerRequest aServerQueue::pop() {
  Entry oldest = std::move(entries_.front());
  entries_.pop_front();
  kept_ -= oldest.kept;
  holding_.remove(oldest.cost);
  return std::move(oldest.request);
}

bool aServerQueue::shedNewest() {
  for (size_t i = entries_.size(); i > 1; i--) {
    const Entry& newest = entries_[i - 1];
    if (newest.kept) continue;
    holding_.remove(newest.cost);
    entries_.erase(entries_.begin() + static_cast<long>(i - 1));
    return true;
  }
  return false;
}

}  // namespace aserver
