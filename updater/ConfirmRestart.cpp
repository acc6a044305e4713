#include "updater/ConfirmRestart.h"

#include <algorithm>

#include "api/SystemClass.h"
#include "common/aLibusb.h"
#include "common/aLinkSpecifier.h"
#include "common/unix/aTime.h"
#include "updater/cli/Log.h"

using Quenlark::Tallowick::Link;
using Quenlark::Tallowick::Module;
using Quenlark::Tallowick::SystemClass;

namespace updater {
namespace {

constexpr uint32_t kLookPaceMs = 500;
constexpr uint32_t kSpinMs = 250;
// Questions on one connection: a module just back may let the first go by.
constexpr int kAsks = 3;
constexpr const char* kVerifying = "Verifying Update";

// Waits ms, not past the deadline, the spinner turning.
void pauseSpinning(UpdaterDisplayInterface& display, uint32_t ms, aTime deadline) {
  const aTime until = std::min<aTime>(aTime_GetMonotonicMSTicks() + ms, deadline);
  for (aTime now = aTime_GetMonotonicMSTicks(); now < until; now = aTime_GetMonotonicMSTicks()) {
    display.update_spinner(true, kVerifying);
    aTime_MSSleep(static_cast<uint32_t>(std::min<aTime>(kSpinMs, until - now)));
  }
}

struct Answer {
  bool given = false;
  uint32_t serial = 0;
  uint32_t build = 0;
};

// Who the connected module is and what it runs.
Answer ask(Module& device) {
  SystemClass system;
  system.init(&device, 0);
  for (int i = 0; i < kAsks && device.isConnected(); i++) {
    Answer a;
    if (system.getSerialNumber(&a.serial) != aErrNone || device.getBuild(&a.build) != aErrNone) continue;
    a.given = true;
    return a;
  }
  return Answer{};
}

// Connects to the module again: where it was, else wherever its serial number is found.
bool findAgain(Module& device, linkType type, uint32_t serial, int round) {
  if (device.reconnect() == aErrNone && device.isConnected()) return true;
  // A link made but not running would refuse the next connection at once.
  device.disconnect();
  // A module that came back on USB may be unknown to an enumeration on the old context.
  if (type == kLinkTypeUSB && round % 3 == 0) Tallowick_libusb_exit();
  return device.connect(type, serial) == aErrNone && device.isConnected();
}

aErr judge(const Answer& a, uint32_t expected, std::string& failure) {
  // A loader has no build of its own.
  if (a.build == 0) {
    failure = "the module came back in its loader";
    return aErrMode;
  }
  if (expected != 0 && a.build != expected) {
    failure = "the module runs build " + std::to_string(a.build) + ", not " + std::to_string(expected);
    return aErrMode;
  }
  return aErrNone;
}

}  // namespace

aErr _confirm_restart(UpdaterDisplayInterface& display, Module& device, uint32_t serial, uint32_t expected,
                      bool viaRouter, uint32_t waitMs, std::string& failure) {
  const aTime deadline = aTime_GetMonotonicMSTicks() + waitMs;
  linkSpec spec{};
  device.getLinkSpecifier(&spec);
  // Behind a router the router's link stays; a direct one is spent with the restart.
  if (!viaRouter) device.disconnect();
  pauseSpinning(display, kRestartSettleMs, deadline);
  for (int round = 1; aTime_GetMonotonicMSTicks() < deadline; round++) {
    Answer a;
    if (viaRouter) {
      if (device.isConnected()) a = ask(device);
    } else if (findAgain(device, spec.type, serial, round)) {
      // Only asks: the connection never comes back by itself, and it is left at once.
      Link* link = device.getLink();
      if (link != nullptr) link->holdConnection();
      a = ask(device);
      device.disconnect();
    }
    if (a.given && a.serial == serial) {
      Log::log(Log::DEBUG_Updater, "Module %08X back after REBOOT, running build %u\n", serial, a.build);
      display.update_spinner(false, kVerifying);
      return judge(a, expected, failure);
    }
    if (a.given)
      Log::log(Log::DEBUG_Updater, "Module %08X found where the device was, not the device\n", a.serial);
    pauseSpinning(display, kLookPaceMs, deadline);
  }
  display.update_spinner(false, kVerifying);
  failure = "the firmware was written, but the module's restart could not be confirmed within " +
            std::to_string(waitMs / 1000) + " s";
  return aErrTimeout;
}

}  // namespace updater
