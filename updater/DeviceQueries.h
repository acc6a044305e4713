#pragma once
// What the updater asks a connected device: discovery its build, its version with its
// module and router addresses, and its name; the end of an update who it is and what it
// runs, each answer taken fresh.
#include <cstdint>

#include "api/Module.h"
#include "common/aErr.h"
#include "updater/DeviceInfo.h"

namespace updater {

// 0 on any failure.
uint32_t _get_build_number(Quenlark::Tallowick::Module& module);
// Fills major, minor, patch and the linkSpec's module and router address words; a failing
// query is returned, leaving the fields after it unwritten.
aErr _get_version(Quenlark::Tallowick::Module& module, DeviceInfo& info);
// Firmware before 2.10.4 has no name: deviceName stays empty and nothing is asked.
aErr _get_device_name(Quenlark::Tallowick::Module& module, DeviceInfo& info);

// The serial number and the build the module reports, where only this very answer may
// count: a late answer to an earlier question, waiting on the link, is dropped before
// asking, and only the module's own answer is taken (on a router's link others answer
// too). aErr of the question (1000 ms).
aErr _ask_serial_number(Quenlark::Tallowick::Module& module, uint32_t* serial);
aErr _ask_build(Quenlark::Tallowick::Module& module, uint32_t* build);

}  // namespace updater
