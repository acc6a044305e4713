#pragma once
// A whole simulated module that can be updated: the link-level device, the model's
// entities, the upgrade entity with its flash, served on loopback TCP, and the
// transport side of leaving and coming back after LOAD and REBOOT. In router mode
// further modules sit behind the front one, each with an upgrade entity of its own
// (they never leave the router's link).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/SimDevice.h"
#include "tests/sim/SimFrontEnd.h"
#include "tests/sim/model/ModelModule.h"
#include "tests/sim/model/ModelNetwork.h"
#include "tests/sim/upgrade/UpgradeDevice.h"

namespace devsim {
namespace upgrade {

struct BehindModule {
  uint8_t address = 0x10;
  uint32_t serial = 0;
  uint8_t model = 0x13;
};

struct SimOptions {
  model::ModuleConfig module;   // the front module's identity
  Settings upgrade;             // for every upgrade entity
  uint16_t tcpPort = 0;
  TcpFrontEnd::Accept accept = TcpFrontEnd::Accept::kReplace;
  // LOAD: -1 keeps the link and acknowledges at once; otherwise the module leaves for
  // this long and acknowledges on the new connection.
  int loadLeaveMs = -1;
  int rebootLeaveMs = 1500;        // REBOOT: the link drops for this long; -1 keeps it
  bool neverReturn = false;        // after leaving, never listen again
  // While away the module drops connection requests unanswered (its network is down)
  // instead of refusing them (its port closed).
  bool awaySilent = false;
  // Back from a REBOOT, the module listens on this port (0: where it was), as a module
  // that comes back on another address; another module may take the old one meanwhile.
  uint16_t returnPort = 0;
  bool trace = false;              // dump() also writes SERIAL.packets (below)
  // Another host takes the module (as Settings::takenOverOption does) once the Nth request
  // to the front module's system entity (command 3: serial number, model) is answered,
  // before any upgrade request: while a host validates its file. 0: never.
  unsigned takenOverAtSystemRequest = 0;
  std::vector<BehindModule> behind;
  // Called on the front end's thread when the front module acts on a LOAD or a REBOOT
  // reaches it (Event::LoaderStarted, Rebooted or RebootPending), with the host session
  // that carried it.
  std::function<void(Event event, uint32_t session)> eventObserver;
  // Called on the controller thread when the module leaves its link (back false) and
  // when it listens again (back true), with the port it listens on then.
  std::function<void(bool back, uint16_t port)> presenceObserver;
};

class UpgradeSim {
 public:
  explicit UpgradeSim(const SimOptions& options);
  ~UpgradeSim();
  UpgradeSim(const UpgradeSim&) = delete;
  UpgradeSim& operator=(const UpgradeSim&) = delete;

  bool ok() const { return port_ != 0; }
  // Read once at construction: the front end rewrites its own copy when it listens again.
  uint16_t port() const { return port_; }
  Device& device() { return *device_; }
  std::shared_ptr<model::Module> front() { return front_; }
  std::shared_ptr<model::Network> network() { return network_; }
  // The upgrade entity of the module with that serial number (the front one for 0).
  UpgradeDevice* upgrade(uint32_t serial = 0);
  std::vector<std::pair<uint32_t, UpgradeDevice*>> upgrades();

  // Writes SERIAL.flash, SERIAL.loader (raw bytes from the lowest address written) and
  // SERIAL.stats (key=value, the lowest addresses included, and turned_away: connections
  // the accept policy closed at once) into dir, each file whole; for the Nth REBOOT the
  // module took (from 1), SERIAL.rebootN.flash, the flash as it was then (its lowest
  // address is rebootN_flash_base in the stats, beside the REBOOT's session and order:
  // UpgradeDevice::report).
  // With trace on, the front module's file SERIAL.packets holds every packet the module
  // received, one per line: milliseconds of the monotonic clock, the host session that
  // carried it (the connection count then), and the wire bytes in hex
  // ("12345 c1 04 02 5F 06").
  bool dump(const std::string& dir);

 private:
  struct Pending {
    Event event;
    UpgradeDevice* from;
    uint32_t session;   // the device's connection count when it came
  };
  void control();
  void leave(uint32_t awayMs, bool acknowledgeLoad, UpgradeDevice* from);
  // A REBOOT the module acts on late, never, or by closing its connection.
  void settleReboot(const Pending& p);
  // Waits ms unless the simulator stops first; false when it does.
  bool pause(uint32_t ms);

  SimOptions options_;
  std::shared_ptr<model::Module> front_;
  std::shared_ptr<model::Network> network_;
  std::unique_ptr<Device> device_;
  std::vector<std::pair<uint32_t, std::unique_ptr<UpgradeDevice>>> upgrades_;
  std::unique_ptr<TcpFrontEnd> tcp_;
  uint16_t port_ = 0;

  unsigned systemRequests_ = 0;   // front end's thread only
  std::atomic<uint64_t> backMs_{0};   // when it last listened again (steady clock, ms)
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> events_;
  bool stopping_ = false;
  std::thread controller_;
};

}  // namespace upgrade
}  // namespace devsim
