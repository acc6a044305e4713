#include "updater/ConfirmRestart.h"

#include <algorithm>
#include <memory>
#include <string>

#include "common/aLibusb.h"
#include "common/aLinkSpecifier.h"
#include "common/unix/aTime.h"
#include "updater/DeviceQueries.h"
#include "updater/ListeningProbe.h"
#include "updater/ModuleConnection.h"
#include "updater/SerialSearch.h"
#include "updater/cli/Log.h"

using Quenlark::Tallowick::Link;
using Quenlark::Tallowick::Module;
using Quenlark::Tallowick::QuivelConfig;

namespace updater {
namespace {

// How often the module is looked for: a refused or unanswered connection request, and a
// look on USB, cost next to nothing.
constexpr uint32_t kLookPaceMs = 500;
constexpr uint32_t kSpinMs = 250;
// Questions on one connection: a module just back may let the first go by.
constexpr int kAsks = 3;
constexpr const char* kVerifying = "Verifying Update";

// Waits until the monotonic time reaches until, the spinner turning.
void spinUntil(UpdaterDisplayInterface& display, aTime until) {
  for (aTime now = aTime_GetMonotonicMSTicks(); now < until; now = aTime_GetMonotonicMSTicks()) {
    display.update_spinner(true, kVerifying);
    aTime_MSSleep(static_cast<uint32_t>(std::min<aTime>(kSpinMs, until - now)));
  }
}

aTime soonest(aTime a, aTime b) { return std::min(a, b); }

struct Answer {
  bool given = false;
  uint32_t serial = 0;
  uint32_t build = 0;
};

// Who the connected module is and what it runs. No question starts at or after the
// deadline, so the look ends at most one question's wait past it.
Answer ask(Module& module, aTime deadline) {
  for (int i = 0; i < kAsks && module.isConnected(); i++) {
    Answer a;
    if (aTime_GetMonotonicMSTicks() >= deadline || _ask_serial_number(module, &a.serial) != aErrNone) continue;
    if (aTime_GetMonotonicMSTicks() >= deadline || _ask_build(module, &a.build) != aErrNone) continue;
    a.given = true;
    return a;
  }
  return Answer{};
}

// A connection of its own to the module at the given link specifier (usb: by its serial number on
// USB), held to that connection (it never comes back by itself, and it is left at once),
// with the module address the module gives (the update adopted the device's own). Only
// asks; a failed connection answers nothing.
Answer lookAt(UpdaterDisplayInterface& display, const linkSpec& spec, bool usb, uint32_t serial, uint8_t address,
              aTime deadline) {
  Module look(address, false, 0);
  if (_disableQuivel(look, display) != aErrNone) return Answer{};
  const aErr e = usb ? look.connect(kLinkTypeUSB, serial) : look.connectFromSpec(spec);
  Link* link = look.getLink();
  if (e != aErrNone || link == nullptr || !look.isConnected()) return Answer{};
  link->holdConnection();
  uint8_t own = 0;
  if (aTime_GetMonotonicMSTicks() < deadline && link->getModuleAddress(&own) == aErrNone && own != 0)
    look.setModuleAddress(own);
  return ask(look, deadline);
}

bool sameAddress(const linkSpec& a, const linkSpec& b) {
  return a.t.ip.address == b.t.ip.address && a.t.ip.port == b.t.ip.port;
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

// The look at the module, one way per road, until the module is seen or the deadline
// comes: the answer of the device itself (its serial number), or none.
class Look {
 public:
  Look(UpdaterDisplayInterface& display, Module& device, uint32_t serial, aTime deadline)
      : display_(display), device_(device), serial_(serial), deadline_(deadline) {}

  Answer throughTheRouter() {
    for (;;) {
      const aTime roundEnd = soonest(aTime_GetMonotonicMSTicks() + kLookPaceMs, deadline_);
      if (device_.isConnected()) {
        const Answer a = ask(device_, deadline_);
        if (isDevice(a)) return a;
      }
      if (aTime_GetMonotonicMSTicks() >= deadline_) return Answer{};
      spinUntil(display_, roundEnd);
    }
  }

  // On USB the serial number is the address: the bus is enumerated afresh each round.
  Answer onUsb(uint8_t address) {
    for (int round = 1;; round++) {
      const aTime roundEnd = soonest(aTime_GetMonotonicMSTicks() + kLookPaceMs, deadline_);
      // A module that came back may be unknown to an enumeration on the old context.
      if (round % 3 == 0) Tallowick_libusb_exit();
      const Answer a = lookAt(display_, linkSpec{}, true, serial_, address, deadline_);
      if (isDevice(a)) return a;
      if (aTime_GetMonotonicMSTicks() >= deadline_) return Answer{};
      spinUntil(display_, roundEnd);
    }
  }

  // Where the module was, at the pace, and beside it the search by its serial number:
  // a module that comes back on another address is looked at there instead. An address
  // where another module answers is left alone (each look there takes that module from
  // whoever it serves) until the search finds the device there.
  Answer overTcpip(const linkSpec& was, uint8_t address, uint32_t interfaceAddress) {
    SerialSearch search(serial_, interfaceAddress, deadline_, kLookPaceMs);
    linkSpec where = was;
    bool haveWhere = true;
    // Only a find newer than the one acted on sends the look somewhere: an old one could
    // send it back to an address where another module answered.
    uint64_t actedOn = 0;
    std::unique_ptr<ListeningProbe> probe =
        std::make_unique<ListeningProbe>(where.t.ip.address, static_cast<uint16_t>(where.t.ip.port), kLookPaceMs);
    for (;;) {
      const aTime now = aTime_GetMonotonicMSTicks();
      if (now >= deadline_) return Answer{};
      display_.update_spinner(true, kVerifying);
      linkSpec seen{};
      const uint64_t finds = search.found(&seen);
      const bool newFind = finds != actedOn;
      actedOn = finds;
      if (newFind && (!haveWhere || !sameAddress(seen, where))) {
        Log::log(Log::DEBUG_Updater, "Module %08X looked for where it answered discovery\n", serial_);
        where = seen;
        haveWhere = true;
        probe = std::make_unique<ListeningProbe>(where.t.ip.address, static_cast<uint16_t>(where.t.ip.port),
                                                 kLookPaceMs);
      }
      const aTime until = soonest(now + kSpinMs, deadline_);
      if (!haveWhere) {
        spinUntil(display_, until);
        continue;
      }
      if (!probe->listensBy(until)) continue;
      const Answer a = lookAt(display_, where, false, serial_, address, deadline_);
      if (isDevice(a)) return a;
      if (a.given) haveWhere = false;
    }
  }

 private:
  bool isDevice(const Answer& a) const {
    if (a.given && a.serial != serial_)
      Log::log(Log::DEBUG_Updater, "Module %08X found where the device was, not the device\n", a.serial);
    return a.given && a.serial == serial_;
  }

  UpdaterDisplayInterface& display_;
  Module& device_;
  const uint32_t serial_;
  const aTime deadline_;
};

}  // namespace

aErr _confirm_restart(UpdaterDisplayInterface& display, Module& device, uint32_t serial, uint32_t expected,
                      bool viaRouter, uint32_t waitMs, std::string& failure) {
  const aTime deadline = aTime_GetMonotonicMSTicks() + waitMs;
  linkSpec spec{};
  device.getLinkSpecifier(&spec);
  QuivelConfig config;
  device.getConfig(&config);
  const uint8_t address = device.getModuleAddress();
  // Behind a router the router's link stays; a direct one is spent with the restart.
  if (!viaRouter) device.disconnect();
  spinUntil(display, soonest(aTime_GetMonotonicMSTicks() + kRestartSettleMs, deadline));
  Look look(display, device, serial, deadline);
  const Answer a = viaRouter                  ? look.throughTheRouter()
                   : spec.type == kLinkTypeUSB ? look.onUsb(address)
                                               : look.overTcpip(spec, address, config.interfaceAddress);
  display.update_spinner(false, kVerifying);
  if (a.given) {
    Log::log(Log::DEBUG_Updater, "Module %08X back after REBOOT, running build %u\n", serial, a.build);
    return judge(a, expected, failure);
  }
  failure = "the firmware was written, but the module's restart could not be confirmed within " +
            std::to_string(waitMs / 1000) + " s";
  return aErrTimeout;
}

}  // namespace updater
