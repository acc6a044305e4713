/*
 * Wraps the queries the updater makes of a connected module: its build, its version with its
 * module and router addresses, its name, its serial number, and its build through a raw INFO
 * packet. _get_version, _get_device_name and _ask_serial_number each bind a fresh SystemClass to
 * the module at index 0. Each query returns the first failing aErr and leaves the fields after it
 * unwritten.
 */
#include "updater/DeviceQueries.h"

#include <cstddef>

#include "api/SystemClass.h"
#include "common/aUEI.h"
#include "common/aVersion.h"

using Quenlark::Tallowick::Link;
using Quenlark::Tallowick::Module;
using Quenlark::Tallowick::SystemClass;

namespace updater {

uint32_t _get_build_number(Module& module) {
  uint32_t build = 0;
  // A failed getBuild yields 0, so a caller cannot tell a failure from a module that reports build
  // 0.
  return module.getBuild(&build) == aErrNone ? build : 0;
}

aErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  aErr e = system.getVersion(&version);
  if (e != aErrNone) return e;
  info.major = static_cast<uint8_t>(aVersion_ParseMajor(version));
  info.minor = static_cast<uint8_t>(aVersion_ParseMinor(version));
  info.patch = aVersion_ParsePatch(version);
  uint8_t address = 0;
  e = system.getModule(&address);
  if (e != aErrNone) return e;
  info.spec.module = address;
  e = system.getRouter(&address);
  if (e != aErrNone) return e;
  info.spec.router = address;
  return aErrNone;
}

aErr _get_device_name(Module& module, DeviceInfo& info) {
  // For older firmware this returns aErrNone without asking, and deviceName keeps whatever it
  // held.
  if (!aVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch), 2, 10, 4)) return aErrNone;
  SystemClass system;
  system.init(&module, 0);
  uint8_t name[32];
  uint64_t count = 0;
  const aErr e = system.getName(name, sizeof name, &count);
  if (e != aErrNone) return e;
  // getName may report more bytes than the 32-byte buffer holds, so count is clamped and assign
  // never reads past name.
  if (count > sizeof name) count = sizeof name;
  info.deviceName.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(count));
  return aErrNone;
}

aErr _ask_serial_number(Module& module, uint32_t* serial) {
  constexpr uint8_t kSerialNumber = 9;
  SystemClass system;
  system.init(&module, 0);
  // UEIs for this question that are already queued are drained first, so getSerialNumber takes the
  // answer to its own question.
  const aErr e = system.drainUEI(kSerialNumber);
  return e != aErrNone ? e : system.getSerialNumber(serial);
}

aErr _ask_build(Module& module, uint32_t* build) {
  Link* link = module.getLink();
  if (link == nullptr) return aErrConnection;
  const uint8_t address = module.getModuleAddress();
  const uint8_t question[] = {cmdINFO, 0xFF};
  // Matching packets waiting on the link are dropped before the INFO question goes out, so a late
  // reply to an earlier question cannot be read as this answer.
  aErr e = link->dropMatchingPackets(address, question, sizeof question);
  if (e == aErrNone) e = link->sendPacket(address, cmdINFO, 1, &question[1]);
  if (e != aErrNone) return e;
  uint8_t answer[aPACKET_MAX_DATA];
  uint8_t length = sizeof question;
  e = link->receivePacketFrom(address, question, &length, answer);
  if (e != aErrNone) return e;
  // Only a 6-byte reply is accepted, and the build is read from offset 2.
  if (length != 6) return aErrSize;
  *build = aUEI_RetrieveInt(&answer[2]);
  return aErrNone;
}

}  // namespace updater
