/*
 * Builds a simulated module that can be updated and serves it over TCP. It joins a link-level
 * Device with the model network attached, one UpgradeDevice per module (the front one first, then
 * one per behind module), a TCP front end, and a controller thread. Handlers are added before and
 * after the model network is attached, so a system-request watcher sees packets ahead of the model
 * and the upgrade handler gets what the model leaves. Events from the front entity are queued
 * under mutex_ on the front end's thread, and control() takes them to run leave() or
 * settleReboot(). dump() writes each entity's images and counters, and with trace on it also
 * writes the packet log.
 */
#include "tests/sim/upgrade/UpgradeSim.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/sim/model/ModelCodes.h"

namespace devsim {
namespace upgrade {

namespace {
// After leaving for a LOAD, leave() waits up to 20 s for a new connection before it gives up on
// sending the load acknowledgement.
constexpr uint32_t kReturnWaitMs = 20000;
// The gap between that new connection and the acknowledgement, so the host can synchronise its
// link first.
constexpr uint32_t kAcknowledgeDelayMs = 300;

// Writes into a ".tmp" sibling and then renames it onto path, so path never holds half a file.
// Returns false when the open, the flush or the rename fails.
bool writeWhole(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Gives eight upper-case hex digits with leading zeros, for example 0x1A2B becomes "00001A2B". It
// names each module's dump files.
std::string hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}
}  // namespace

UpgradeSim::UpgradeSim(const SimOptions& options) : options_(options) {
  front_ = std::make_shared<model::Module>(options.module);
  network_ = std::make_shared<model::Network>(front_);
  Config dc;
  dc.address = options.module.address;
  dc.model = options.module.model;
  dc.serial = options.module.serial;
  device_ = std::make_unique<Device>(dc);
  // Runs only when takenOverAtSystemRequest is set. Each request to the front module's system
  // entity is counted. On exactly the Nth one, the front entity is marked taken over with the
  // current session, and the front end is asked to take the link over after its replies. The
  // handler always returns false, so the model still answers the request.
  if (options.takenOverAtSystemRequest > 0) {
    // Ahead of the model, which answers the request: it only looks.
    device_->addHandler([this](const WirePacket& in, Device& dev) {
      if (in.address != options_.module.address || in.data.empty() || in.data[0] != model::kCmdSystem) return false;
      // The pre-increment counts this request first. With N = 2, the first request passes
      // untouched and the second starts the takeover; later requests fail the equality, so the
      // takeover happens once.
      if (++systemRequests_ != options_.takenOverAtSystemRequest) return false;
      UpgradeDevice* front = upgrades_.front().second.get();
      front->markTakenOver(dev.connections());
      tcp_->takeOverAfterReplies([front] { front->otherHostPiece(); }, options_.upgrade.takenOverByReset);
      return false;
    });
  }
  model::Network::attach(*device_, network_);

  // Every module starts running the build its model names, and answers the build query
  // with the build it runs from then on.
  Settings settings = options.upgrade;
  // Every entity, behind ones included, gets the same settings, with the front module's build as
  // the running build.
  settings.runningBuild = options.module.build;
  // Makes a sink that writes a build into one module's system build value, so the model's build
  // query reports whatever its upgrade entity now runs.
  auto answerBuild = [](const std::shared_ptr<model::Module>& m) {
    return [m](uint32_t build) { m->setValue(model::kCmdSystem, model::kOptBuild, 0, build); };
  };
  auto frontUpgrade = std::make_unique<UpgradeDevice>(options.module.address, settings);
  // With a LOAD leave configured, the entity leaves the acknowledgement to leave(), which sends it
  // on the new connection.
  frontUpgrade->setLoadAcknowledgedBySink(options.loadLeaveMs >= 0);
  frontUpgrade->setBuildSink(answerBuild(front_));
  UpgradeDevice* raw = frontUpgrade.get();
  // Only the front entity gets an event sink, so only its LOAD and REBOOT make the module leave.
  // The session is read now, on the front end's thread, so later checks can tell whether a newer
  // connection replaced it.
  frontUpgrade->setEventSink([this, raw](Event event) {
    const uint32_t session = device_->connections();
    if (options_.eventObserver) options_.eventObserver(event, session);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(Pending{event, raw, session});
    }
    wake_.notify_all();
  });
  if (options.upgrade.acceptUeiData) front_->addUEI(kCmdUpgrade, kDataUei);
  upgrades_.emplace_back(options.module.serial, std::move(frontUpgrade));

  for (const BehindModule& b : options.behind) {
    // Each behind module copies the front config and changes only its address, serial and model;
    // its router is the front module's address.
    model::ModuleConfig mc = options.module;
    mc.address = b.address;
    mc.serial = b.serial;
    mc.model = b.model;
    mc.router = options.module.address;
    auto m = std::make_shared<model::Module>(mc);
    if (options.upgrade.acceptUeiData) m->addUEI(kCmdUpgrade, kDataUei);
    network_->addBehind(m);
    auto behind = std::make_unique<UpgradeDevice>(b.address, settings);
    behind->setBuildSink(answerBuild(m));
    upgrades_.emplace_back(b.serial, std::move(behind));
  }

  // After the model: packets of command 0x5F reach this handler because no model
  // module speaks that command.
  device_->addHandler([this](const WirePacket& in, Device& dev) {
    for (auto& u : upgrades_) {
      std::vector<WirePacket> out;
      if (!u.second->handle(in, out, dev.connections())) continue;
      for (const auto& p : out) dev.reply(p);
      if (u.second->takeOverDue()) {
        UpgradeDevice* taken = u.second.get();
        tcp_->takeOverAfterReplies([taken] { taken->otherHostPiece(); }, options_.upgrade.takenOverByReset);
      }
      return true;
    }
    return false;
  });

  // The front end is made only after every handler is in place. A port_ of 0 means listening
  // failed, and ok() reports that.
  tcp_ = std::make_unique<TcpFrontEnd>(*device_, options.tcpPort, options.accept);
  port_ = tcp_->port();
  // The controller starts last, because it uses tcp_ and device_.
  controller_ = std::thread([this] { control(); });
}

// Sets stopping_ under the lock so that control() and any pause() wake and return. The controller
// is joined before tcp_ is destroyed, because leave() uses the front end.
UpgradeSim::~UpgradeSim() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (controller_.joinable()) controller_.join();
  tcp_.reset();
}

// A serial of 0 gives the front entity; otherwise the first entity whose serial matches, or
// nullptr if none does.
UpgradeDevice* UpgradeSim::upgrade(uint32_t serial) {
  if (serial == 0) return upgrades_.front().second.get();
  for (auto& u : upgrades_)
    if (u.first == serial) return u.second.get();
  return nullptr;
}

// The pointers are non-owning and stay valid as long as the simulator lives.
std::vector<std::pair<uint32_t, UpgradeDevice*>> UpgradeSim::upgrades() {
  std::vector<std::pair<uint32_t, UpgradeDevice*>> out;
  for (auto& u : upgrades_) out.emplace_back(u.first, u.second.get());
  return out;
}

// Takes one event at a time and releases the lock while handling it, so the event sink can queue
// more and pause() can wait. Stopping returns at once, even with events still queued.
void UpgradeSim::control() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !events_.empty(); });
    if (stopping_) return;
    Pending p = events_.front();
    events_.pop_front();
    lock.unlock();
    // A LoaderStarted or Rebooted event whose leave time is negative is dropped here.
    if (p.event == Event::LoaderStarted && options_.loadLeaveMs >= 0)
      leave(static_cast<uint32_t>(options_.loadLeaveMs), true, p.from);
    else if (p.event == Event::Rebooted && options_.rebootLeaveMs >= 0)
      leave(static_cast<uint32_t>(options_.rebootLeaveMs), false, p.from);
    else if (p.event == Event::RebootPending)
      settleReboot(p);
    lock.lock();
  }
}

// wait_for with a predicate returns that predicate's value, so the result is true only when the
// whole time passed without a stop.
bool UpgradeSim::pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Runs on the controller thread, as leave() does.
void UpgradeSim::settleReboot(const Pending& p) {
  const Settings s = p.from->settings();
  // True while the REBOOT's session is still the latest connection and that connection is open.
  const bool sameConnection = device_->connections() == p.session && tcp_->hasConnection();
  if (s.rebootAction == RebootAction::kClose || s.rebootAction == RebootAction::kReset) {
    // The loader goes on; only the connection the REBOOT came on ends.
    p.from->forgetReboot(p.session);
    if (!sameConnection) return;
    if (s.rebootAction == RebootAction::kReset) tcp_->resetConnection();
    else tcp_->closeConnection();
    return;
  }
  // A negative late time means the module never acts on the REBOOT.
  if (s.rebootLateMs < 0) {
    p.from->forgetReboot(p.session);
    return;
  }
  // A stop during the wait ends here, without forgetting the reboot.
  if (!pause(static_cast<uint32_t>(s.rebootLateMs))) return;
  // A newer connection took the place of the one the REBOOT came on: forgotten.
  if (device_->connections() != p.session || !tcp_->hasConnection()) {
    p.from->forgetReboot(p.session);
    return;
  }
  // The module leaves only when takeReboot returns true and a reboot leave is configured.
  if (p.from->takeReboot(p.session) && options_.rebootLeaveMs >= 0) leave(static_cast<uint32_t>(options_.rebootLeaveMs), false, p.from);
}

// Runs on the controller thread: the front end's own thread must stay free to carry
// out the requests posted to it.
void UpgradeSim::leave(uint32_t awayMs, bool acknowledgeLoad, UpgradeDevice* from) {
  // Silent mode drops connection requests unanswered; otherwise listening stops, so requests are
  // refused.
  if (options_.awaySilent) tcp_->setSilent(true);
  else tcp_->setListening(false);
  tcp_->closeConnection();
  if (options_.presenceObserver) options_.presenceObserver(false, tcp_->port());
  // With neverReturn, the module stays away, and a LOAD is never acknowledged.
  if (options_.neverReturn) return;
  if (!pause(awayMs)) return;
  // The connection count is taken before listening again, so the wait below counts only
  // connections made after the return.
  const uint32_t before = device_->connections();
  // Back before anyone can reach it again.
  if (!acknowledgeLoad) from->restarted();
  // returnPort applies only after a REBOOT. A LOAD return, or a returnPort of 0, listens on port
  // 0, which the front end treats as the port it had.
  const uint16_t port = !acknowledgeLoad && options_.returnPort != 0 ? options_.returnPort : 0;
  if (options_.awaySilent) tcp_->setSilent(false);
  // A failure to listen again is only logged; backMs_ and the presence observer still mark the
  // module as back.
  if (!tcp_->setListening(true, port)) std::fprintf(stderr, "devsim_fw: cannot listen again on port %u\n", port);
  backMs_ = nowMs();
  if (options_.presenceObserver) options_.presenceObserver(true, tcp_->port());
  if (!acknowledgeLoad) return;
  // Polls every 20 ms. It returns without acknowledging on a stop or when 20 s pass with no new
  // connection.
  const uint64_t deadline = nowMs() + kReturnWaitMs;
  while (device_->connections() == before) {
    if (!pause(20)) return;
    if (nowMs() >= deadline) return;
  }
  // The host synchronises its new link first; then the loader announces itself.
  if (!pause(kAcknowledgeDelayMs)) return;
  device_->send(from->loadAcknowledgement());
}

// Writes the files for every entity and returns false if any write failed.
bool UpgradeSim::dump(const std::string& dir) {
  bool good = true;
  for (auto& u : upgrades_) {
    const std::string base = dir + "/" + hex8(u.first);
    uint32_t flashLow = 0, loaderLow = 0;
    const std::vector<uint8_t> flash = u.second->image(&flashLow);
    const std::vector<uint8_t> loader = u.second->loaderImage(&loaderLow);
    // The write comes before "&& good", so every file is attempted even after an earlier failure.
    good = writeWhole(base + ".flash", std::string(flash.begin(), flash.end())) && good;
    good = writeWhole(base + ".loader", std::string(loader.begin(), loader.end())) && good;
    const std::vector<RebootRecord> reboots = u.second->reboots();
    // Reboot snapshots are numbered from 1: reboots[0] goes to ".reboot1.flash".
    for (size_t i = 0; i < reboots.size(); i++)
      good = writeWhole(base + ".reboot" + std::to_string(i + 1) + ".flash",
                        std::string(reboots[i].flash.begin(), reboots[i].flash.end())) &&
             good;
    std::ostringstream stats;
    // The connection, turned-away and timing counters belong to the device, so every entity's
    // stats file repeats them.
    stats << u.second->report() << "flash_base=0x" << hex8(flashLow) << "\nloader_base=0x" << hex8(loaderLow)
          << "\nstate=" << u.second->stateName() << "\nconnections=" << device_->connections()
          << "\nturned_away=" << tcp_->turnedAway() << "\nfirst_connection_ms=" << device_->firstConnectedMs()
          << "\nlast_connection_ms=" << device_->lastConnectedMs() << "\nback_ms=" << backMs_.load()
          << "\n";
    good = writeWhole(base + ".stats", stats.str()) && good;
  }
  if (options_.trace) {
    std::ostringstream lines;
    // Each field is printed through a 4-byte buffer, which holds " XX" plus its terminator.
    for (const Received& r : device_->received()) {
      lines << r.atMs << " c" << r.connection;
      char byte[4];
      std::snprintf(byte, sizeof byte, " %02X", r.packet.address);
      lines << byte;
      std::snprintf(byte, sizeof byte, " %02X", static_cast<unsigned>(r.packet.data.size()));
      lines << byte;
      for (uint8_t b : r.packet.data) {
        std::snprintf(byte, sizeof byte, " %02X", b);
        lines << byte;
      }
      lines << "\n";
    }
    // The trace is named after the front module's serial only.
    good = writeWhole(dir + "/" + hex8(options_.module.serial) + ".packets", lines.str()) && good;
  }
  return good;
}

}  // namespace upgrade
}  // namespace devsim
