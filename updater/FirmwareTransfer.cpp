/*
 * Carries out the upgrade steps on a connected Module. _validate_birdfile checks the BIRD file
 * against the serial number and model the device reports. _transfer_loader sends and starts the
 * loader blocks, and _transfer_firmware sends the firmware blocks with retries and then reboots.
 * Each transfer builds its own UpdaterEntity on the device and calls BeginSession before its first
 * request. describeFailure turns the resulting status, or the entity's own LastFailure text, into
 * the caller's failure string.
 */
#include "updater/FirmwareTransfer.h"

#include <string>
#include <vector>

#include "api/SystemClass.h"
#include "common/aDefs.h"
#include "updater/ModuleConnection.h"
#include "updater/Updater.h"
#include "updater/cli/Log.h"
#include "updater/firmware/UpdaterEntity.h"

using Quenlark::Tallowick::Module;
using Quenlark::Tallowick::SystemClass;

namespace updater {

Validation _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& device, uint32_t serial) {
  // An empty file is rejected before the device is asked anything. The file's own serial check is
  // skipped when serial numbers are patched in, because the file then names no single device.
  if (bird.blocks.empty()) return Validation::kInvalid;
  if (!bird.hasSerialOffsets && !bird.ValidateSerialNumber(serial)) return Validation::kInvalid;
  Log::log(Log::DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&device, 0);
  uint32_t deviceSerial = 0;
  aErr e = system.getSerialNumber(&deviceSerial);
  // A failed query and a different serial number both land here, and only _unanswered separates a
  // device that did not answer from the wrong device.
  if (e != aErrNone || deviceSerial != serial) {
    Log::log(Log::DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", static_cast<int>(e));
    // A device that never answered is no mismatch: a module busy with another host.
    return _unanswered(e) ? Validation::kUnanswered : Validation::kInvalid;
  }
  uint8_t model = 0;
  e = system.getModel(&model);
  // A model query that fails in another way falls through with model 0, whose name then goes to
  // ValidateModel.
  if (_unanswered(e)) return Validation::kUnanswered;
  const char* name = aDefs_GetModelName(model);
  if (!bird.ValidateModel(name)) {
    display.message(1, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    static_cast<int>(e));
    return Validation::kInvalid;
  }
  return Validation::kValid;
}

namespace {

// "<part> <what the entity ran into>", for the caller's error line.
void describeFailure(std::string* failure, const char* part, const UpdaterEntity& entity, aErr status) {
  // Nothing is written for a null pointer or on success, so a successful call leaves the failure
  // text as it was.
  if (failure == nullptr || status == aErrNone) return;
  *failure = std::string(part) + " " +
             (entity.LastFailure().empty() ? std::string(aError_GetErrorDescription(status)) : entity.LastFailure());
}

}  // namespace

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& device, BirdFile& bird, std::string* failure,
                      bool* loadUnanswered) {
  UpdaterEntity entity;
  entity.init(&device, 0, true, false);
  // From INIT to the loader's start, which begins the firmware's session.
  entity.BeginSession();
  aErr status = entity.LoaderInit();
  if (status != aErrNone) {
    Log::log(Log::DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(status),
             aError_GetErrorText(status));
    describeFailure(failure, "loader", entity, status);
    return status;
  }
  display.message(0, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_TYPE_LOADER);
  const int count = static_cast<int>(blocks.size());
  display.display_progress(true);
  int n = 1;
  uint32_t total = 0;
  for (const BirdBlock& block : blocks) {
    display.message(0, "Transferring loader block %d of %d, %d bytes", n, count, static_cast<int>(block.length));
    uint16_t size = 0;
    aErr e = entity.TransferPrepare(block.data, block.length, block.flags, size);
    // A PREPARE timeout is tolerated and the block is sent anyway; any other PREPARE error ends
    // the loop.
    if (e != aErrNone && e != aErrTimeout) {
      Log::log(Log::DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(e), aError_GetErrorText(e));
      status = e;
      break;
    }
    e = entity.LoaderTransfer(block.data, block.length);
    if (e != aErrNone) {
      // A loader with a missing or damaged block must never be started.
      Log::log(Log::DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(e), aError_GetErrorText(e));
      status = e;
      break;
    }
    total += block.length;
    n++;
  }
  // n starts at 1 and advances only after a block is fully sent, so n - 1 counts the blocks that
  // went through; for example, a failure on block 3 of 5 reports 2.
  display.message(0, "Transferred %d blocks, %d total bytes", n - 1, static_cast<int>(total));
  display.display_progress(false);
  if (status == aErrNone) {
    display.message(0, "Starting Load on Device");
    const aErr e = entity.LoaderStart();
    // A timed-out LOAD leaves status at aErrNone, so the update goes on to the firmware, and the
    // flag lets the caller explain a later firmware failure.
    if (e == aErrTimeout) {
      Log::log(Log::DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
      if (loadUnanswered != nullptr) *loadUnanswered = true;
    } else if (e != aErrNone) {
      display.message(1, "Error starting loader [%d, %s]", static_cast<int>(e), aError_GetErrorText(e));
      status = e;
    }
  }
  describeFailure(failure, "loader", entity, status);
  return status;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& device, BirdFile& bird, bool viaRouter,
                        bool ueiBytesLoad, std::string* failure) {
  UpdaterEntity entity;
  entity.init(&device, 0, true, viaRouter);
  // Begun by the loader's start already on the update's road; on the recovery road, from
  // the first request. REBOOT ends it.
  entity.BeginSession();
  // Pooled packets are probed only when UEI byte transfer was both requested and reported as
  // supported; the probe's result is not checked here.
  if (ueiBytesLoad && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(Log::DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
  const unsigned count = static_cast<unsigned>(blocks.size());
  unsigned n = 1;
  uint32_t total = 0;
  aErr status = aErrNone;
  for (const BirdBlock& block : blocks) {
    // Each block gets up to BLOCK_RETRIES attempts. A PREPARE failure or aErrConnection leaves at
    // once, while any other transfer error tries again from PREPARE.
    for (int attempt = 0; attempt < Updater::BLOCK_RETRIES; attempt++) {
      display.message(0, "Transferring firmware block %u of %u, %d bytes", n, count, static_cast<int>(block.length));
      if (attempt > 0) display.message(0, "  Retry %d", attempt);
      uint16_t size = 0;
      status = entity.TransferPrepare(block.data, block.length, block.flags, size);
      if (status != aErrNone) {
        Log::log(Log::DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(status),
                 aError_GetErrorText(status));
        break;
      }
      status = entity.FirmwareTransfer(block.data, block.length, size, display);
      if (status == aErrNone) break;
      Log::log(Log::DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(status),
               aError_GetErrorText(status));
      // A connection that is gone (its session lost to another host) takes no retry.
      if (status == aErrConnection) break;
    }
    // status holds the last attempt's result, so a block that fails every attempt stops the whole
    // transfer here.
    if (status != aErrNone) {
      Log::log(Log::DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += block.length;
    n++;
  }
  display.message(0, "Transferred %d blocks, %d total bytes", static_cast<int>(n - 1), static_cast<int>(total));
  // REBOOT goes out only when every block went through, from the same entity and session.
  if (status == aErrNone) status = entity.LoaderReboot(display);
  describeFailure(failure, "firmware", entity, status);
  return status;
}

}  // namespace updater
