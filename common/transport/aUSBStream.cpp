/*
 * Wraps a USB device in a stream. Creation opens the device either through a kernel node named by
 * its serial number or through the USB library at a bus and address, then registers get, put,
 * write and delete operations. Each operation checks the record's marker before it passes the call
 * straight to the device.
 */
#include "common/transport/aUSBStream.h"

#include <cstdio>
#include <new>

#include "common/unix/aUSB.h"

namespace {

aErr usbGet(uint8_t* byte, void* reference) {
  aUSBStreamRecord* record = static_cast<aUSBStreamRecord*>(reference);
  if (!aVALIDUSBS(record)) return aErrParam;
  return twusb_get_from_device(record->device, byte);
}

aErr usbPut(const uint8_t* byte, void* reference) {
  aUSBStreamRecord* record = static_cast<aUSBStreamRecord*>(reference);
  if (!aVALIDUSBS(record)) return aErrParam;
  return twusb_write_to_device(record->device, byte, 1);
}

aErr usbWrite(const uint8_t* data, uint64_t length, void* reference) {
  aUSBStreamRecord* record = static_cast<aUSBStreamRecord*>(reference);
  if (!aVALIDUSBS(record)) return aErrParam;
  return twusb_write_to_device(record->device, data, length);
}

aErr usbDelete(void* reference) {
  aUSBStreamRecord* record = static_cast<aUSBStreamRecord*>(reference);
  if (!aVALIDUSBS(record)) return aErrParam;
  // The close result is what delete reports, but the device is destroyed and the record freed
  // whatever it was.
  aErr closed = twusb_close_tallowick_device(record->device);
  twusb_destroy(&record->device);
  record->check = 0;
  delete record;
  return closed;
}

// A read waits by itself for the device (up to a transfer's time-out): there is no
// descriptor to wait on. A write may wait for the bus: it is left to the link's writer.
const aStreamOps kUSBOps = {usbGet, usbPut, usbWrite, usbDelete, /*pending*/ nullptr, /*waitDescriptor*/ nullptr,
                            /*promptWrites*/ false, /*connection*/ nullptr, /*hold*/ nullptr};

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
  return aStream_CreateUSBAt(serialNumber, 0, 0, stream);
}

aErr aStream_CreateUSBAt(uint32_t serialNumber, uint8_t bus, uint8_t address, aStream** stream) {
  // *stream is cleared first, so every failure below leaves it null. A serial number of 0 is
  // refused.
  if (stream != nullptr) *stream = nullptr;
  if (stream == nullptr || serialNumber == 0) return aErrParam;
  bool kernelNode = twusb_is_kernel_driver_installed(serialNumber);

  aUSBStreamRecord* record = new (std::nothrow) aUSBStreamRecord();
  if (record == nullptr) return aErrMemory;
  record->serialNumber = serialNumber;
  record->check = aUSBSTREAM_CHECK;

  // The argument is 0 when a kernel node was found and 1 otherwise, matching the open call chosen
  // below.
  record->device = twusb_create_usb(kernelNode ? 0 : 1);
  if (record->device == nullptr) {
    delete record;
    return aErrResource;
  }
  aErr opened;
  if (kernelNode) {
    // The node is named by the serial number's canonical text.
    char serialText[16];
    // %08X writes eight upper-case hex digits with leading zeros: 0x1A2B becomes 00001A2B, which
    // fits in 16 bytes with its terminator.
    std::snprintf(serialText, sizeof serialText, "%08X", serialNumber);
    opened = twusb_open_tallowick_kernel_device(record->device, serialText);
  } else {
    const twusb_location at{bus, address};
    opened = twusb_open_tallowick_USBlib_device_at(record->device, serialNumber, &at);
  }
  // After a failed open the device is destroyed without a close, and the open's own error is
  // passed on.
  if (opened != aErrNone) {
    twusb_destroy(&record->device);
    delete record;
    return opened;
  }
  aStream* made = aStream_CreateWith(kUSBOps, record);
  // The device is open by now, so it is closed before it is destroyed. The record is freed here
  // because no delete operation owns it yet.
  if (made == nullptr) {
    twusb_close_tallowick_device(record->device);
    twusb_destroy(&record->device);
    delete record;
    return aErrMemory;
  }
  *stream = made;
  return aErrNone;
}
