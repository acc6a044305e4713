#pragma once
// The end of an update: the module seen running what was written. A dropped connection
// after REBOOT proves nothing once the update holds its connection (another host's
// connection ends it as a restart does, and a module may close its connection without
// restarting), so the module is found again and asked which build it runs.
#include <cstdint>
#include <string>

#include "api/Module.h"
#include "common/aErr.h"
#include "updater/cli/UpdaterDisplayInterface.h"

namespace updater {

// Before the first look the module is given this long to restart: a connection made while
// it still serves someone else would take it from them.
constexpr uint32_t kRestartSettleMs = 1000;

// After REBOOT (the device's link dropped, or, through a router, REBOOT sent): finds the
// module again the way the update found it (its address, else its serial number; through
// the router on the router's road), asks its serial number and build, and leaves.
// aErrNone when it runs `expected` (with expected 0, any build but its loader's).
// Otherwise failure says what was found: "the module came back in its loader", "the
// module runs build B, not E", or that its restart could not be confirmed within waitMs.
// The "Verifying Update" spinner turns meanwhile.
aErr _confirm_restart(UpdaterDisplayInterface& display, Quenlark::Tallowick::Module& device, uint32_t serial,
                      uint32_t expected, bool viaRouter, uint32_t waitMs, std::string& failure);

}  // namespace updater
