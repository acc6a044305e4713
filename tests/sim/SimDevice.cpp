/*
 * Simulates a device on a framed serial link for tests, driven by a front end that owns the actual
 * connection. Incoming bytes go through feedBytes to the parser, and each complete packet is
 * recorded. It is then offered to the registered handlers or, failing them, to the built-in
 * answers. Replies, heartbeats and packets from timed sources wait in an ordered outbox with due
 * times. The front end sleeps for msUntilNextEvent, is woken through the wake slot, and collects
 * ready chunks with takeDue. connected and disconnected bracket each session, and mutex_ guards
 * all state except the wake slot.
 */
#include "tests/sim/SimDevice.h"

#include <algorithm>
#include <chrono>

namespace devsim {

namespace {
// Packets to these two addresses are link control: handlers never see them and they never arm the
// unsolicited packet.
constexpr uint8_t kSyncAddress = 0xAD;
constexpr uint8_t kRouteAddress = 0xAF;
constexpr uint8_t kSystemCommand = 0x03;
constexpr uint8_t kModelGet = 0x48;   // GET bit and option 8
}  // namespace

// Steady clock, so due times and heartbeat schedules are not moved by wall-clock changes.
uint64_t nowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

Device::Device(Config config) : config_(config) {}

Config Device::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

// The next beat is rescheduled only when the period changes, so rewriting other knobs does not
// push it back; the wake lets the front end recompute its wait.
void Device::setConfig(const Config& config) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool heartbeatChanged = config.heartbeatMs != config_.heartbeatMs;
    config_ = config;
    if (heartbeatChanged) nextHeartbeatMs_ = nowMs() + config_.heartbeatMs;
  }
  wake();
}

void Device::addHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void Device::addSource(Source source) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.push_back(std::move(source));
  }
  wake();
}

void Device::setWakeup(std::function<void()> wake) {
  // Under the slot's lock: a front end that clears its wake-up while it shuts down
  // waits for a wake-up already under way instead of racing it.
  std::lock_guard<std::mutex> lock(wakeSlot_->mutex);
  wakeSlot_->wake = std::move(wake);
}

// The closure holds its own reference to the slot, so it stays callable after the device is gone
// and does nothing once the wake-up is cleared.
std::function<void()> Device::waker() const {
  std::shared_ptr<WakeSlot> slot = wakeSlot_;
  return [slot] {
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->wake) slot->wake();
  };
}

void Device::wake() {
  std::lock_guard<std::mutex> lock(wakeSlot_->mutex);
  if (wakeSlot_->wake) wakeSlot_->wake();
}

// Caller holds mutex_. A positive dropReplies counts down, e.g. 2 drops the next two replies; a
// negative one is never decremented and drops every reply. Only replies see these knobs; send,
// heartbeats and sources bypass them.
void Device::queueLocked(const WirePacket& packet, bool applyKnobs) {
  Chunk chunk;
  chunk.bytes = wireBytes(packet);
  chunk.dueMs = nowMs();
  if (applyKnobs) {
    if (config_.dropReplies != 0) {
      if (config_.dropReplies > 0) config_.dropReplies--;
      return;
    }
    chunk.split = config_.splitBytes;
    chunk.dueMs += config_.replyDelayMs;
    // The unsolicited packet goes ahead of the reply with the same due time and split, and at most
    // once per incoming packet because the flag is cleared here.
    if (unsolicitedArmed_) {
      unsolicitedArmed_ = false;
      if (config_.unsolicitedCount > 0) config_.unsolicitedCount--;
      WirePacket extra = config_.unsolicited;
      if (extra.address == 0) extra.address = config_.address;
      Chunk before;
      before.bytes = wireBytes(extra);
      before.split = chunk.split;
      before.dueMs = chunk.dueMs;
      outbox_.push_back(std::move(before));
    }
  }
  outbox_.push_back(std::move(chunk));
}

void Device::reply(const WirePacket& packet) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queueLocked(packet, true);
  }
  wake();
}

void Device::send(const WirePacket& packet) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queueLocked(packet, false);
  }
  wake();
}

// Goes out unframed and ignores every knob, for feeding the host malformed bytes.
void Device::sendRaw(const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Chunk chunk;
    chunk.bytes = bytes;
    chunk.framed = false;
    chunk.dueMs = nowMs();
    outbox_.push_back(std::move(chunk));
  }
  wake();
}

std::vector<Received> Device::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t Device::countReceived(const std::function<bool(const WirePacket&)>& match) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                           [&](const Received& r) { return match(r.packet); }));
}

// Wakes on changed_, which feedPacket notifies after each recorded packet, and recounts every
// time.
bool Device::waitForCount(const std::function<bool(const WirePacket&)>& match, size_t count,
                          uint64_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                             [&](const Received& r) { return match(r.packet); })) >= count;
  });
}

void Device::clearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

HeartbeatStats Device::heartbeats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heartbeats_;
}

int Device::routeState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return routeState_;
}

uint32_t Device::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

uint64_t Device::firstConnectedMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firstConnectedMs_;
}

uint64_t Device::lastConnectedMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastConnectedMs_;
}

uint32_t Device::badFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return badFrames_;
}

// The lock covers only the parser step, since handlers reached through feedPacket may call reply
// and take it again.
void Device::feedBytes(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    WirePacket packet;
    bool complete;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      complete = parser_.feed(bytes[i], packet);
    }
    if (complete) feedPacket(packet);
  }
}

namespace {
// The third byte may carry bits above the low five; only those five must be zero.
bool isModelQuery(const WirePacket& packet) {
  const auto& d = packet.data;
  return d.size() == 3 && d[0] == kSystemCommand && d[1] == kModelGet && (d[2] & 0x1F) == 0;
}

// Same shape handleLocked treats as a heartbeat answer, so such answers never trigger the
// unsolicited packet.
bool isHeartbeatAnswer(const WirePacket& packet) {
  return packet.data.size() == 2 && packet.data[0] == 0x00;
}
}  // namespace

// Handlers are copied so they run unlocked and a handler added meanwhile does not disturb the
// loop. The record keeps the connection count at arrival.
void Device::feedPacket(const WirePacket& packet) {
  const bool linkControl = packet.address == kSyncAddress || packet.address == kRouteAddress;
  std::vector<Handler> handlers;
  bool silenced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(Received{nowMs(), packet, connections_});
    handlers = handlers_;
    silenced = !config_.answerModelQuery && isModelQuery(packet);
    unsolicitedArmed_ = config_.unsolicitedCount != 0 && !linkControl && !isHeartbeatAnswer(packet);
  }
  changed_.notify_all();
  // A silenced model query reaches neither handlers nor built-in answers, yet it stays recorded.
  if (!silenced) respond(packet, handlers, linkControl);
  std::lock_guard<std::mutex> lock(mutex_);
  // Disarmed after responding, so a reply queued later from elsewhere carries no unsolicited
  // packet.
  unsolicitedArmed_ = false;
}

// The first handler returning true consumes the packet; otherwise the built-in answers apply.
void Device::respond(const WirePacket& packet, const std::vector<Handler>& handlers, bool linkControl) {
  // Handlers run without the lock so that they may call reply() and read the config.
  if (!linkControl) {
    for (auto& h : handlers)
      if (h(packet, *this)) return;
  }
  std::vector<WirePacket> replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handleLocked(packet, replies);
    for (const auto& r : replies) queueLocked(r, true);
  }
  if (!replies.empty()) wake();
}

void Device::handleLocked(const WirePacket& packet, std::vector<WirePacket>& replies) {
  if (packet.address == kSyncAddress) {
    if (!config_.answerSync || !packet.data.empty()) return;
    WirePacket answer;
    // A negative syncAddress means answer from the device's own address.
    answer.address = config_.syncAddress >= 0 ? static_cast<uint8_t>(config_.syncAddress) : config_.address;
    replies.push_back(answer);
    return;
  }
  if (packet.address == kRouteAddress) {
    if (packet.data.size() == 1) routeState_ = packet.data[0];
    return;
  }
  if (packet.address != config_.address) return;
  const auto& d = packet.data;
  if (d.size() == 2 && d[0] == 0x00) {
    // Answers may lag a beat behind on a busy host; they must come in order.
    auto it = std::find(pendingHeartbeats_.begin(), pendingHeartbeats_.end(), d[1]);
    if (it == pendingHeartbeats_.end()) {
      heartbeats_.wrong++;
      return;
    }
    heartbeats_.missed += static_cast<uint32_t>(it - pendingHeartbeats_.begin());
    heartbeats_.answered++;
    pendingHeartbeats_.erase(pendingHeartbeats_.begin(), it + 1);
    return;
  }
  if (isModelQuery(packet)) {
    WirePacket answer;
    answer.address = config_.address;
    // Masking with 0x3F clears the top two bits, so the answer carries 0x08.
    answer.data = {kSystemCommand, static_cast<uint8_t>(kModelGet & 0x3F), 0x00, config_.model};
    replies.push_back(answer);
  }
}

// Beats bypass the reply knobs. Each expects an answer of its value plus 2, and the value's low
// bit flips per beat.
void Device::heartbeatLocked(uint64_t now) {
  if (!linked_ || config_.heartbeatMs == 0 || now < nextHeartbeatMs_) return;
  // Remembered for long: a beat forgotten while its answer is still on the way (a host
  // held off the CPU) would make that answer, and each after it, match a later beat, and
  // the last ones none at all, as if they were wrong.
  if (pendingHeartbeats_.size() >= 1024) {
    pendingHeartbeats_.pop_front();
    heartbeats_.missed++;
  }
  WirePacket beat;
  beat.address = config_.address;
  beat.data = {0x00, nextHeartbeatValue_};
  pendingHeartbeats_.push_back(static_cast<uint8_t>(nextHeartbeatValue_ + 2));
  nextHeartbeatValue_ ^= 1;   // up and down heartbeats alternate
  heartbeats_.sent++;
  queueLocked(beat, false);
  nextHeartbeatMs_ = now + config_.heartbeatMs;
}

void Device::noteBadFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  badFrames_++;
}

// Resetting the parser drops any half frame from the previous session; the first beat comes one
// period after connecting.
void Device::connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  linked_ = true;
  connections_++;
  lastConnectedMs_ = nowMs();
  if (firstConnectedMs_ == 0) firstConnectedMs_ = lastConnectedMs_;
  parser_.reset();
  pendingHeartbeats_.clear();
  nextHeartbeatMs_ = nowMs() + config_.heartbeatMs;
  sourcesDueMs_ = nowMs();   // ask the sources afresh: they were not asked while nobody listened
}

void Device::disconnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  linked_ = false;
  // Replies queued for the old session are never delivered to the next one.
  outbox_.clear();
  parser_.reset();
}

// E.g. now 1000, limit 500 and a chunk due at 1200 gives 200; anything already due gives 0.
uint64_t Device::msUntilNextEvent(uint64_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = nowMs();
  uint64_t next = now + limit;
  for (const auto& c : outbox_) next = std::min(next, c.dueMs);
  if (linked_ && config_.heartbeatMs != 0) next = std::min(next, nextHeartbeatMs_);
  if (linked_) next = std::min(next, sourcesDueMs_);
  return next > now ? next - now : 0;
}

// Sources return their next due time or kNever; the earliest of them is kept.
std::vector<Chunk> Device::takeDue() {
  std::vector<Source> sources;
  bool linked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources = sources_;
    linked = linked_;
  }
  // Sources run without the lock: they take their own (the model's), and the model
  // never calls into the device while holding it.
  std::vector<WirePacket> timed;
  uint64_t sourcesDue = kNever;
  if (linked) {
    const uint64_t now = nowMs();
    for (auto& source : sources) sourcesDue = std::min(sourcesDue, source(now, timed));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = nowMs();
  // A source that names a time already past is asked again a millisecond later, not
  // in a busy loop.
  sourcesDueMs_ = sourcesDue == kNever ? kNever : std::max(sourcesDue, now + 1);
  // Source packets are dropped if the link went down while the sources ran unlocked.
  if (linked_)
    for (const auto& p : timed) queueLocked(p, false);
  heartbeatLocked(now);
  std::vector<Chunk> due;
  // Keep the order of the outbox: a delayed reply holds back what was queued after it.
  size_t i = 0;
  while (i < outbox_.size() && outbox_[i].dueMs <= now) due.push_back(std::move(outbox_[i++]));
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<long>(i));
  return due;
}

}  // namespace devsim
