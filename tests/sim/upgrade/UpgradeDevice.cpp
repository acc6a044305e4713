/*
 * Runs the upgrade entity of one simulated module. handle() takes a wire packet under the mutex,
 * counts it, advances the state (Running, Announced, LoaderRunning, Rebooting) and the transfer
 * fields (target_, cursor_, pending_, preparedIn_), and queues its replies; any sinks are copied
 * under the lock and called after it is released. Loader bytes are stored in loader_ when SUM is
 * asked, and firmware bytes in flash_ at WRITE, both as sparse address maps that flatten() turns
 * into contiguous images. A REBOOT is either taken at once or left pending for the transport's
 * takeReboot() or forgetReboot(), and restarted() boots whatever bootBuildLocked() finds in flash.
 */
#include "tests/sim/upgrade/UpgradeDevice.h"

#include <cstdio>
#include <sstream>

namespace devsim {
namespace upgrade {

namespace {
// Bit 7 of the option byte marks a UEI set, which handle() sends to uei() before any option is
// dispatched.
constexpr uint8_t kSetFlag = 0x80;
// ORed onto the option to form a UEI acknowledgement's option byte.
constexpr uint8_t kAckFlags = 0xC0;
// The top three bits of a UEI request's index byte must equal this, or the request is dropped
// unanswered.
constexpr uint8_t kHostRequest = 0x20;
constexpr uint8_t kErrorReply = 0x80;
constexpr uint8_t kErrPacket = 24;

// Reads four bytes big-endian: 12 34 56 78 gives 0x12345678. The caller must supply four readable
// bytes; PREPARE passes &d[3] only after checking that d.size() is 7.
uint32_t big(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Appends the low `bytes` bytes of value, most significant first: value 256 with bytes 2 appends
// 01 00.
void putBig(std::vector<uint8_t>& out, uint32_t value, unsigned bytes) {
  for (unsigned i = bytes; i > 0; i--) out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

// Builds one contiguous image from a sparse map. The map is ordered, so its first and last keys
// are the lowest and highest addresses, and unwritten gaps read 0xFF: {0x100:01, 0x103:04} gives
// 01 FF FF 04 with *lowest 0x100. An empty map gives an empty vector and a lowest address of 0,
// and lowest may be null.
std::vector<uint8_t> flatten(const std::map<uint32_t, uint8_t>& memory, uint32_t* lowest) {
  std::vector<uint8_t> out;
  if (memory.empty()) {
    if (lowest != nullptr) *lowest = 0;
    return out;
  }
  const uint32_t first = memory.begin()->first;
  const uint32_t last = memory.rbegin()->first;
  out.assign(static_cast<size_t>(last - first) + 1, 0xFF);
  for (const auto& cell : memory) out[cell.first - first] = cell.second;
  if (lowest != nullptr) *lowest = first;
  return out;
}
}  // namespace

// Both the reported build and the last-run build start at the configured one. A loaderRunning
// start enters LoaderRunning directly, so the first PREPARE targets firmware without any INIT or
// LOAD.
UpgradeDevice::UpgradeDevice(uint8_t address, Settings settings) : address_(address), settings_(settings) {
  lastRun_ = settings_.runningBuild;
  running_ = settings_.runningBuild;
  if (settings_.loaderRunning) {
    state_ = State::LoaderRunning;
    enterLoaderLocked();
  }
}

// The caller holds the mutex. With LoaderBuild::kLastRun the loader reports the last firmware
// build, otherwise 0.
uint32_t UpgradeDevice::enterLoaderLocked() {
  inLoader_ = true;
  running_ = settings_.loaderBuild == LoaderBuild::kLastRun ? lastRun_ : 0;
  return running_;
}

// A build of 0 means nothing bootable, so the module returns to its loader. Any other build runs
// and is also stored as lastRun_, which a later kLastRun loader then reports.
uint32_t UpgradeDevice::bootLocked(uint32_t build) {
  if (build == 0) {
    state_ = State::LoaderRunning;
    return enterLoaderLocked();
  }
  state_ = State::Running;
  inLoader_ = false;
  lastRun_ = running_ = build;
  return running_;
}

void UpgradeDevice::setSettings(const Settings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = settings;
}

Settings UpgradeDevice::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void UpgradeDevice::setEventSink(EventSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

void UpgradeDevice::setBuildSink(BuildSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  buildSink_ = std::move(sink);
}

uint32_t UpgradeDevice::runningBuild() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void UpgradeDevice::setLoadAcknowledgedBySink(bool bySink) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadBySink_ = bySink;
}

WirePacket UpgradeDevice::packet(std::vector<uint8_t> data) const {
  WirePacket p;
  p.address = address_;
  p.data = std::move(data);
  return p;
}

WirePacket UpgradeDevice::loadAcknowledgement() const { return packet({kCmdUpgrade, kLoad}); }

// Reads and clears the flag in one locked step, so each trigger is reported exactly once.
bool UpgradeDevice::takeOverDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool due = takeOverDue_;
  takeOverDue_ = false;
  return due;
}

// The takeover is always counted, but the other host writes only while an upgrade is announced
// (loader memory) or a loader runs (flash). It claims the transfer for kOtherHost. A later DATA,
// SUM or WRITE from the first host then sees Target::None and is answered with an error until that
// host prepares again.
void UpgradeDevice::otherHostPiece() {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.takeOvers++;
  const bool loader = state_ == State::Announced;
  if (!loader && state_ != State::LoaderRunning) return;
  const uint32_t at = loader ? firstLoader_ : firstFirmware_;
  std::map<uint32_t, uint8_t>& memory = loader ? loader_ : flash_;
  // Writes straight into memory, without any SUM or WRITE step, at the first address the host
  // prepared for that memory.
  for (uint32_t i = 0; i < kOtherHostPiece; i++) memory[at + i] = 0;
  cursor_ = at + kOtherHostPiece;
  target_ = loader ? Target::Loader : Target::Firmware;
  preparedIn_ = kOtherHost;
  pending_.clear();
}

void UpgradeDevice::markTakenOver(uint32_t session) {
  std::lock_guard<std::mutex> lock(mutex_);
  takenOver_ = true;
  takenSession_ = session;
}

// kIntoLoader always yields the loader. If nothing was written, the configured build is used.
// Otherwise the word is read 16 bytes above the lowest written address: with flash starting at
// 0x8000 and bytes 00 00 01 02 at 0x8010..0x8013 the result is 258. A missing byte, or FF FF FF
// FF, yields 0.
uint32_t UpgradeDevice::bootBuildLocked() const {
  if (settings_.rebootAction == RebootAction::kIntoLoader) return 0;
  if (flash_.empty()) return settings_.runningBuild;
  const uint32_t at = flash_.begin()->first + kBuildWordOffset;
  uint32_t build = 0;
  for (uint32_t i = 0; i < 4; i++) {
    const auto cell = flash_.find(at + i);
    if (cell == flash_.end()) return 0;
    build = build << 8 | cell->second;
  }
  return build == 0xFFFFFFFF ? 0 : build;
}

// Ignored unless the module is rebooting. The build sink is called after the lock is released,
// because std::mutex is not recursive and the sink may call back into the device.
void UpgradeDevice::restarted() {
  BuildSink notify;
  uint32_t build = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Rebooting) return;
    build = bootLocked(bootBuildLocked());
    notify = buildSink_;
  }
  if (notify) notify(build);
}

// The caller holds the mutex. The record takes the session's start from sessionStarts_ (left 0
// when absent) and a flattened snapshot of the flash. Entering Rebooting silences handle() until
// restarted().
void UpgradeDevice::takeRebootLocked(uint32_t session, unsigned at) {
  counts_.reboots++;
  RebootRecord record;
  record.session = session;
  record.at = at;
  const auto began = sessionStarts_.find(session);
  if (began != sessionStarts_.end()) {
    record.sessionBegan = began->second.at;
    record.sessionFirstOption = began->second.option;
  }
  record.flash = flatten(flash_, &record.flashBase);
  reboots_.push_back(std::move(record));
  state_ = State::Rebooting;
}

// Acts only on the pending REBOOT of that same session, so a decision about a replaced or already
// forgotten REBOOT changes nothing and returns false.
bool UpgradeDevice::takeReboot(uint32_t session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rebootPending_ || pendingSession_ != session) return false;
  rebootPending_ = false;
  takeRebootLocked(pendingSession_, pendingAt_);
  return true;
}

void UpgradeDevice::forgetReboot(uint32_t session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rebootPending_ || pendingSession_ != session) return;
  rebootPending_ = false;
  counts_.rebootsForgotten++;
}

// A counter of 0 spoils nothing. A positive counter spoils that many replies, one per call: 2
// spoils two and then stops. A negative counter is never decremented, so it spoils every reply.
bool UpgradeDevice::spoil(int& counter) {
  if (counter == 0) return false;
  if (counter > 0) counter--;
  return true;
}

void UpgradeDevice::protocolError() { counts_.protocolErrors++; }

// Returns false only for another address, fewer than two bytes, or another command, so the caller
// can route such a packet elsewhere. Every upgrade request returns true, including those left
// unanswered.
bool UpgradeDevice::handle(const WirePacket& in, std::vector<WirePacket>& out, uint32_t session) {
  const std::vector<uint8_t>& d = in.data;
  if (in.address != address_ || d.size() < 2 || d[0] != kCmdUpgrade) return false;
  Event event{};
  bool raise = false;
  EventSink sink;
  BuildSink notify;   // with the build the module runs from now on
  uint32_t build = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
    // Requests are numbered from 1 across every session, including those heard while rebooting.
    const unsigned at = ++requestsInOrder_;
    const uint8_t requested = static_cast<uint8_t>(d[1] & 0x3F);
    if (sessionStarts_.count(session) == 0) {
      // A host that connects again after a LOAD nobody answered (as the loader's start may
      // take the module off its link) goes on with its update: where nothing came between,
      // the new session continues the one whose LOAD it was.
      const auto before = sessionStarts_.find(lastSession_);
      // Example: if session 4's latest request was LOAD and session 5 is the next one, session 5
      // inherits session 4's start, so its RebootRecord reports where session 4 began.
      const bool continues = session == lastSession_ + 1 && lastOption_ == kLoad && before != sessionStarts_.end();
      sessionStarts_.emplace(session, continues ? before->second : SessionStart{at, requested});
    }
    lastSession_ = session;
    lastOption_ = requested;
    if (takenOver_ && session != takenSession_) counts_.lateRequests++;
    // While rebooting, the request is counted and booked as a protocol error, but no reply is
    // queued.
    if (state_ == State::Rebooting) {
      // Restarting: nothing is heard, nothing answered.
      if ((d[1] & 0x3F) < 16) counts_.requests[d[1] & 0x3F]++;
      protocolError();
      return true;
    }
    if ((d[1] & kSetFlag) != 0) {
      uei(d, out);
      return true;
    }
    // A raw option of 16 or more that is not a UEI set is neither counted nor matched by any case,
    // and ends in default.
    const uint8_t option = d[1];
    if (option < 16) counts_.requests[option]++;
    // Checked after counting, so takenOverAt is 1-based: a value of 3 fires on the third request
    // of that option. A takenOverOption of -1 never equals a uint8_t, so it never fires.
    if (option == settings_.takenOverOption && counts_.requests[option] == settings_.takenOverAt) {
      takeOverDue_ = true;
      takenOver_ = true;
      takenSession_ = session;
    }
    // The piece in progress, if this session prepared it.
    const Target mine = preparedIn_ == session ? target_ : Target::None;
    // A reference into settings_, so each spoil() decrement persists across requests and is
    // visible through settings().
    Faults& f = settings_.faults;
    // A silenced request has already been counted and may already have triggered a takeover, yet
    // it gets no reply.
    if (f.silentOption == option && spoil(f.silent)) return true;
    // A cut reply loses its value bytes: INIT's load base, PREPARE's block size, SUM's sum and
    // WRITE's status.
    const bool cut = f.shortOption == option && spoil(f.shortReply);
    switch (option) {
      case kInit: {
        // Extra bytes are booked as an error, but INIT is still carried out and answered.
        if (d.size() != 2) protocolError();
        state_ = State::Announced;
        target_ = Target::None;
        pending_.clear();
        std::vector<uint8_t> r = {kCmdUpgrade, kInit};
        if (!cut) putBig(r, settings_.loadBase, 4);
        out.push_back(packet(r));
        break;
      }
      case kPrepare: {
        // Only a 7-byte PREPARE is accepted, and none while firmware runs (before INIT). The
        // address is bytes 3 to 6; byte 2 is not read.
        if (d.size() != 7 || state_ == State::Running) {
          protocolError();
          out.push_back(packet({kCmdUpgrade, kStatus, 1}));
          break;
        }
        // Firmware bytes that were received but never written are discarded here and booked as an
        // error. Loader bytes are normally emptied by SUM.
        if (!pending_.empty() && mine == Target::Firmware) protocolError();   // data never written
        pending_.clear();
        cursor_ = big(&d[3]);
        target_ = state_ == State::Announced ? Target::Loader : Target::Firmware;
        preparedIn_ = session;
        uint32_t& first = target_ == Target::Loader ? firstLoader_ : firstFirmware_;
        // 0 marks an unset first address, and otherHostPiece() writes at whatever address is
        // recorded.
        if (first == 0) first = cursor_;
        // Stays set until the next PREPARE, so every SUM of that piece comes back off by one.
        spoiledPiece_ = target_ == Target::Firmware && cursor_ == f.failFirmwareAddress;
        // cursor_ and preparedIn_ are already set, but target_ None makes the following DATA, SUM
        // and WRITE errors.
        if (spoil(f.badPrepare)) {
          target_ = Target::None;
          out.push_back(packet({kCmdUpgrade, kStatus, 1}));
          break;
        }
        std::vector<uint8_t> r = {kCmdUpgrade, kStatus, 0};
        if (!cut) putBig(r, settings_.blockSize, 2);
        out.push_back(packet(r));
        break;
      }
      case kData: {
        const size_t n = d.size() - 2;
        // A chunk holds 1 to 26 payload bytes, and its acknowledgement echoes that count.
        if (mine == Target::None || n == 0 || n > 26) {
          protocolError();
          out.push_back(packet({kCmdUpgrade, kData, 0}));
          break;
        }
        if (spoil(f.wrongCount)) {
          // The chunk is dropped, as a module that lost part of it would.
          out.push_back(packet({kCmdUpgrade, kData, static_cast<uint8_t>(n - 1)}));
          break;
        }
        pending_.insert(pending_.end(), d.begin() + 2, d.end());
        out.push_back(packet({kCmdUpgrade, kData, static_cast<uint8_t>(n)}));
        break;
      }
      case kSum: {
        uint32_t sum = 0;
        // A 32-bit byte sum that wraps: pending 01 02 03 gives 6. With no transfer the sum is
        // still sent, with status 1.
        for (uint8_t b : pending_) sum += b;
        uint8_t status = mine == Target::None ? 1 : 0;
        if (mine == Target::None) protocolError();
        if (spoiledPiece_ || spoil(f.wrongSum)) sum += 1;
        if (spoil(f.badSum)) status = 1;
        // A loader block is kept once its sum is asked for.
        if (mine == Target::Loader) {
          for (size_t i = 0; i < pending_.size(); i++) loader_[cursor_ + static_cast<uint32_t>(i)] = pending_[i];
          cursor_ += static_cast<uint32_t>(pending_.size());
          pending_.clear();
        }
        std::vector<uint8_t> r = {kCmdUpgrade, kStatus, status};
        if (!cut) putBig(r, sum, 4);
        out.push_back(packet(r));
        break;
      }
      case kWrite: {
        uint8_t status = 0;
        if (d.size() != 4 || mine != Target::Firmware) {
          protocolError();
          status = 1;
        } else {
          // A big-endian count compared with the low 16 bits of the pending size: 300 pending
          // bytes match a count of 01 2C.
          const uint16_t count = static_cast<uint16_t>(d[2] << 8 | d[3]);
          if (count != (pending_.size() & 0xFFFF) || spoil(f.badWrite)) {
            if (count != (pending_.size() & 0xFFFF)) protocolError();
            status = 1;
          } else {
            for (size_t i = 0; i < pending_.size(); i++) flash_[cursor_ + static_cast<uint32_t>(i)] = pending_[i];
            cursor_ += static_cast<uint32_t>(pending_.size());
          }
          // The bytes are discarded on success and on failure alike. After a failure cursor_ has
          // not moved, so a resent piece lands at the same address.
          pending_.clear();
        }
        std::vector<uint8_t> r = {kCmdUpgrade, kStatus};
        if (!cut) r.push_back(status);
        out.push_back(packet(r));
        break;
      }
      case kLoad: {
        // A LOAD that comes out of order is booked as an error but still starts the loader.
        if (state_ != State::Announced || loader_.empty()) protocolError();
        target_ = Target::None;
        pending_.clear();
        if (inLoader_ && settings_.loaderIgnoresLoad) {
          // The loader runs on and takes the firmware; the host hears nothing.
          state_ = State::LoaderRunning;
          counts_.loadsIgnored++;
          break;
        }
        state_ = State::LoaderRunning;
        counts_.loaderStarts++;
        build = enterLoaderLocked();
        notify = buildSink_;
        sink = sink_;
        // When the sink acknowledges LOAD itself, no reply is queued here and it sends
        // loadAcknowledgement() later.
        if (!(sink && loadBySink_)) out.push_back(packet({kCmdUpgrade, kLoad}));
        event = Event::LoaderStarted;
        raise = true;
        break;
      }
      case kReboot: {
        if (state_ != State::LoaderRunning) protocolError();
        target_ = Target::None;
        pending_.clear();
        sink = sink_;
        raise = true;
        // The REBOOT is deferred only when a sink exists to carry it out late, or to carry out a
        // close or reset action.
        const bool deferred = sink && (settings_.rebootLateMs != 0 || settings_.rebootAction == RebootAction::kClose ||
                                       settings_.rebootAction == RebootAction::kReset);
        if (deferred) {
          // Its fate is the transport's to decide (late, never, or only the link closed).
          if (rebootPending_ && pendingSession_ != session) counts_.rebootsForgotten++;
          rebootPending_ = true;
          pendingSession_ = session;
          pendingAt_ = at;
          event = Event::RebootPending;
          break;
        }
        takeRebootLocked(session, at);
        event = Event::Rebooted;
        if (!sink) {
          // Nothing carries it away: it is back at once, running what the flash holds.
          build = bootLocked(bootBuildLocked());
          notify = buildSink_;
        }
        break;
      }
      default:
        protocolError();
        break;
    }
  }
  // Called outside the lock, the build sink before the event sink.
  if (notify) notify(build);
  if (raise && sink) sink(event);
  return true;
}

// A UEI set of option 10: the piece as a byte sequence, acknowledged after its last chunk.
void UpgradeDevice::uei(const std::vector<uint8_t>& d, std::vector<WirePacket>& out) {
  // Runs under handle()'s lock. Each chunk ends with a sequence byte whose bit 7 means more chunks
  // follow. Its 7-bit number must run from 0 and wraps from 127 to 0, and a gap marks the whole
  // sequence broken. Non-final chunks get no reply.
  const uint8_t option = d[1] & 0x3F;
  if (option < 16) counts_.requests[option]++;
  if (d.size() < 4 || (d[2] & 0xE0) != kHostRequest) {
    protocolError();
    return;
  }
  const uint8_t index = d[2] & 0x1F;
  const uint8_t ack = static_cast<uint8_t>(option | kAckFlags);
  if (option != kDataUei || !settings_.acceptUeiData) {
    // Any other option, or UEI data not accepted, is answered with an error acknowledgement
    // carrying 29.
    out.push_back(packet({kCmdUpgrade, ack, static_cast<uint8_t>(index | kErrorReply), 29}));
    return;
  }
  const uint8_t sequenceByte = d.back();
  const uint8_t sequence = sequenceByte & 0x7F;
  if (sequence != ueiExpected_) ueiBroken_ = true;
  ueiIncoming_.insert(ueiIncoming_.end(), d.begin() + 3, d.end() - 1);
  ueiExpected_ = static_cast<uint8_t>((sequence + 1) & 0x7F);
  if ((sequenceByte & 0x80) != 0) return;
  // At the final chunk the sequence fails on a gap, on no firmware transfer, or on a transfer
  // prepared in another session. The collected bytes are then dropped; otherwise they join
  // pending_ as DATA would.
  const bool broken = ueiBroken_ || target_ != Target::Firmware || preparedIn_ != session_;
  ueiBroken_ = false;
  ueiExpected_ = 0;
  if (broken) {
    protocolError();
    ueiIncoming_.clear();
    out.push_back(packet({kCmdUpgrade, ack, static_cast<uint8_t>(index | kErrorReply), kErrPacket}));
    return;
  }
  pending_.insert(pending_.end(), ueiIncoming_.begin(), ueiIncoming_.end());
  ueiIncoming_.clear();
  out.push_back(packet({kCmdUpgrade, ack, index}));
}

std::vector<uint8_t> UpgradeDevice::image(uint32_t* lowest) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flatten(flash_, lowest);
}

std::vector<uint8_t> UpgradeDevice::loaderImage(uint32_t* lowest) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flatten(loader_, lowest);
}

Counts UpgradeDevice::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::vector<RebootRecord> UpgradeDevice::reboots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reboots_;
}

std::string UpgradeDevice::stateName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state_) {
    case State::Running: return "running";
    case State::Announced: return "announced";
    case State::LoaderRunning: return "loader";
    case State::Rebooting: return "rebooting";
  }
  return "?";
}

// The 16 names line up with Counts::requests, one per option slot, and reboot keys are numbered
// from 1.
std::string UpgradeDevice::report() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream s;
  static const char* names[] = {"init", "data", "load", "prepare", "sum", "write", "reboot", "status",
                                "opt8", "opt9", "data_uei", "opt11", "opt12", "opt13", "opt14", "opt15"};
  for (int i = 0; i < 16; i++) s << names[i] << "=" << counts_.requests[i] << "\n";
  s << "protocol_errors=" << counts_.protocolErrors << "\n";
  s << "loader_starts=" << counts_.loaderStarts << "\n";
  s << "reboots=" << counts_.reboots << "\n";
  s << "taken_over=" << counts_.takeOvers << "\n";
  s << "late_requests=" << counts_.lateRequests << "\n";
  s << "reboots_forgotten=" << counts_.rebootsForgotten << "\n";
  s << "loads_ignored=" << counts_.loadsIgnored << "\n";
  s << "running_build=" << running_ << "\n";
  s << "flash_bytes=" << flash_.size() << "\n";
  s << "loader_bytes=" << loader_.size() << "\n";
  for (size_t i = 0; i < reboots_.size(); i++) {
    const RebootRecord& r = reboots_[i];
    const std::string key = "reboot" + std::to_string(i + 1) + "_";
    char base[16];
    // "0x" plus eight hex digits plus the terminator is 11 characters, which fits the 16-byte
    // buffer.
    std::snprintf(base, sizeof base, "0x%08X", r.flashBase);
    s << key << "session=" << r.session << "\n"
      << key << "at=" << r.at << "\n"
      << key << "session_began=" << r.sessionBegan << "\n"
      << key << "session_first=" << static_cast<unsigned>(r.sessionFirstOption) << "\n"
      << key << "flash_base=" << base << "\n";
  }
  return s.str();
}

}  // namespace upgrade
}  // namespace devsim
