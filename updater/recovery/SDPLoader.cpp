/*
 * Drives the boot ROM's serial download protocol through a transport that the SDPLoader owns once
 * setLoader has handed it over. Each command is a report-1 frame: 16-bit type, 32-bit address,
 * format byte and 32-bit count, all big-endian, zero-filled to MAX_COMMAND_BYTES. writeLoader and
 * getFingerprint first prove the ROM answers status commands (_isConnectionAlive), then write a
 * file in data reports or read two fuse registers. startLoader sends a jump and takes silence as
 * success.
 */
#include "updater/recovery/SDPLoader.h"

#include <algorithm>
#include <limits>

#include "updater/cli/Log.h"
#include "updater/recovery/IMX1050.h"

namespace {

constexpr uint8_t REPORT_COMMAND = 1;
constexpr uint8_t REPORT_DATA = 2;

constexpr uint16_t CMD_READ_REGISTER = 0x0101;
constexpr uint16_t CMD_WRITE_FILE = 0x0404;
constexpr uint16_t CMD_ERROR_STATUS = 0x0505;
constexpr uint16_t CMD_JUMP_ADDRESS = 0x0B0B;
constexpr uint8_t FORMAT_32BIT = 0x20;

constexpr int STATUS_ATTEMPTS = 5;
// Filler rounds after the plain attempts: one more filler byte before each status
// command walks the boot ROM's partial frame through all sixteen positions, so one of
// them completes it whatever number of stray bytes began it.
constexpr int PAD_ROUNDS = 16;
constexpr uint32_t ANSWER_WAIT_MS = 100;

// Appends the low `bytes` bytes of value, most significant first: 0x12345678 with 4 gives 12 34 56
// 78, and 0x0404 with 2 gives 04 04.
void putBig(std::vector<uint8_t>& out, uint32_t value, unsigned bytes) {
  for (unsigned i = bytes; i > 0; i--) out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

// Clears packet first, so a reused vector holds only this frame: 1 + 2 + 4 + 1 + 4 = 12 bytes,
// which _fillCommand then pads.
void command(std::vector<uint8_t>& packet, uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
  packet.clear();
  packet.push_back(REPORT_COMMAND);
  putBig(packet, type, 2);
  putBig(packet, address, 4);
  packet.push_back(format);
  putBig(packet, count, 4);
}

}  // namespace

// The transport accepted by setLoader belongs to this object and is deleted with it.
SDPLoader::~SDPLoader() { delete loader; }

// Takes a transport only once and never a null one, so an owned transport is never replaced or
// leaked; false tells the caller it still owns what it passed.
bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
  if (transport == nullptr || loader != nullptr) return false;
  loader = transport;
  return true;
}

uint8_t SDPLoader::init() {
  if (loader == nullptr) return SDP_NO_TRANSPORT;
  if (!loader->init()) return SDP_NOT_OPENED;
  return SDP_OK;
}

// A frame already MAX_COMMAND_BYTES long or longer is left as it is.
void SDPLoader::_fillCommand(std::vector<uint8_t>& packet) {
  while (packet.size() < MAX_COMMAND_BYTES) packet.push_back(0);
}

void SDPLoader::_createStatusPacket(std::vector<uint8_t>& packet) {
  command(packet, CMD_ERROR_STATUS, 0, 0, 0);
  _fillCommand(packet);
}

void SDPLoader::_createWriteFilePacket(std::vector<uint8_t>& packet, uint32_t address, uint32_t count) {
  command(packet, CMD_WRITE_FILE, address, FORMAT_32BIT, count);
  _fillCommand(packet);
}

void SDPLoader::_createJumpPacket(std::vector<uint8_t>& packet, uint32_t address) {
  command(packet, CMD_JUMP_ADDRESS, address, 0, 0);
  _fillCommand(packet);
}

void SDPLoader::_create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, uint32_t address) {
  command(packet, CMD_READ_REGISTER, address, FORMAT_32BIT, 4);
  _fillCommand(packet);
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) Log::log(Log::DEBUG_iMXSerial, "%X ", b);
  Log::log(Log::DEBUG_iMXSerial, "\n");
}

// Any answer the transport can read a word from at offset 0 counts, whatever that word is.
bool SDPLoader::_expectResponse(const std::vector<uint8_t>& answer) {
  uint32_t value = 0;
  return loader->getDataFromBuffer(answer, 0, value);
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& answer) {
  uint32_t value = 0;
  return loader->getDataFromBuffer(answer, 0, value) && value == WRITE_COMPLETE;
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& answer) {
  uint32_t value = 0;
  return loader->getDataFromBuffer(answer, 0, value) && value == ACKNOWLEDGE;
}

// The write result is returned unchanged; only writeLoader's data loop looks at what a write
// returned.
ssize_t SDPLoader::_send(const std::vector<uint8_t>& packet, SendLog how) {
  const ssize_t written = loader->writeData(packet);
  if (how == SendLog::BytesWritten)
    Log::log(Log::DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
  else
    Log::log(Log::DEBUG_iMXSerial, "Write Res: %zd\n", written);
  _printBuffer(packet);
  return written;
}

// answer is cleared first so it holds only what this read brought; ReceiveLog::Quiet skips both
// the count and the byte dump.
ssize_t SDPLoader::_receive(std::vector<uint8_t>& answer, uint32_t timeoutMs, ReceiveLog how) {
  answer.clear();
  const ssize_t read = loader->readData(answer, timeoutMs);
  if (how == ReceiveLog::Quiet) return read;
  if (how == ReceiveLog::ReadData)
    Log::log(Log::DEBUG_iMXSerial, "Read Data: %zd\n", read);
  else
    Log::log(Log::DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(answer);
  return read;
}

void SDPLoader::_exchange(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer) {
  _send(command, SendLog::BytesWritten);
  _receive(answer, ANSWER_WAIT_MS, ReceiveLog::ReadData);
}

bool SDPLoader::_statusExchange(const std::vector<uint8_t>& status) {
  std::vector<uint8_t> answer;
  _exchange(status, answer);
  return _expectResponse(answer);
}

// Up to STATUS_ATTEMPTS plain status commands, then up to PAD_ROUNDS rounds that each add a filler
// byte before another one, stopping at the first readable answer. sent counts every status command
// sent: an answer on the third plain attempt leaves sent = 3.
bool SDPLoader::_isConnectionAlive() {
  std::vector<uint8_t> status;
  _createStatusPacket(status);
  int sent = 0;
  bool alive = false;
  for (int attempt = 0; attempt < STATUS_ATTEMPTS && !alive; attempt++) {
    sent++;
    alive = _statusExchange(status);
  }
  for (int round = 0; round < PAD_ROUNDS && !alive; round++) {
    // A transport that cannot add a filler byte ends the rounds; the check then fails unless an
    // earlier round got an answer.
    if (!loader->padFrame()) break;
    std::vector<uint8_t> stale;
    // Zero wait: only what has already arrived since the filler is dropped, so the status answer
    // read next belongs to a status command.
    _receive(stale, 0, ReceiveLog::Quiet);
    sent++;
    alive = _statusExchange(status);
  }
  if (!alive) {
    Log::log(Log::DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
  }
  // Every attempt but the answered one may still be owed an answer: with sent = 3, up to two are
  // drained.
  _discardLateAnswers(sent - 1);
  return true;
}

void SDPLoader::_discardLateAnswers(int owed) {
  // The answer taken may be an earlier attempt's that came after its wait: the answers
  // owed to the attempts after it would then arrive in the middle of the next command,
  // where any byte is the ROM's refusal. They are waited for, one answer wait each, and
  // dropped; a wait that brings nothing ends it (those attempts went unanswered).
  for (int i = 0; i < owed; i++) {
    std::vector<uint8_t> late;
    if (_receive(late, ANSWER_WAIT_MS, ReceiveLog::Quiet) <= 0) break;
    Log::log(Log::DEBUG_iMXSerial, "Dropped a late status answer: %zu bytes\n", late.size());
  }
}

uint8_t SDPLoader::writeLoader(std::vector<uint8_t> image, uint32_t address) {
  if (loader == nullptr) return SDP_NO_TRANSPORT;
  if (!_isConnectionAlive()) return SDP_NO_ANSWER;

  std::vector<uint8_t> packet;
  _createWriteFilePacket(packet, address, static_cast<uint32_t>(image.size()));
  _send(packet, SendLog::WriteRes);

  // The results of the writes are only summed for the log: a report that was lost
  // shows as a missing completion.
  int64_t total = 0;
  int loop = 0;
  size_t offset = 0;
  std::vector<uint8_t> report;
  report.reserve(MAX_WRITE_BYTES + 1);
  // Before each report, any byte already waiting is taken as the ROM breaking off the transfer;
  // nothing more is sent. An image of 2.5 × MAX_WRITE_BYTES goes out as three reports, the last
  // holding half a report's bytes.
  while (offset < image.size()) {
    std::vector<uint8_t> pending;
    _receive(pending, 0, ReceiveLog::ReadData);
    if (!pending.empty()) {
      Log::log(Log::DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return SDP_UNEXPECTED_INPUT;
    }
    const size_t take = std::min(MAX_WRITE_BYTES, image.size() - offset);
    // Each data report is the byte 2 followed by the next `take` image bytes.
    report.assign(1, REPORT_DATA);
    report.insert(report.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                  image.begin() + static_cast<std::ptrdiff_t>(offset + take));
    const ssize_t sent = loader->writeData(report);
    total += sent;
    offset += take;
    // The 64-bit running total is clamped into int's range so it fits the %d of the log line.
    const int shown = static_cast<int>(std::clamp<int64_t>(total, std::numeric_limits<int>::min(),
                                                           std::numeric_limits<int>::max()));
    Log::log(Log::DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", sent, shown,
             loop, static_cast<long>(offset), static_cast<ssize_t>(report.size()));
    loop++;
  }
  const int shown = static_cast<int>(std::clamp<int64_t>(total, std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max()));
  Log::log(Log::DEBUG_iMXSerial, "Written Bytes: %d\n", shown);

  std::vector<uint8_t> answer;
  // A single answer wait after the last report: only the word WRITE_COMPLETE at offset 0 counts as
  // success, so a lost or late answer gives SDP_NOT_COMPLETED.
  _receive(answer, ANSWER_WAIT_MS, ReceiveLog::DataRead);
  if (_expectSuccess(answer)) {
    Log::log(Log::DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return SDP_OK;
  }
  Log::log(Log::DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return SDP_NOT_COMPLETED;
}

uint8_t SDPLoader::startLoader(uint32_t address) {
  if (loader == nullptr) return SDP_NO_TRANSPORT;
  std::vector<uint8_t> packet;
  _createJumpPacket(packet, address);
  _send(packet, SendLog::WriteRes);
  std::vector<uint8_t> answer;
  // No answer within ANSWER_WAIT_MS is success. Any answer the transport can read a word from is a
  // refusal, and that word is logged.
  _receive(answer, ANSWER_WAIT_MS, ReceiveLog::Quiet);
  uint32_t status = 0;
  if (loader->getDataFromBuffer(answer, 0, status)) {
    Log::log(Log::DEBUG_iMXSerial, "Jump refused: %08X\n", status);
    return SDP_JUMP_REFUSED;
  }
  return SDP_OK;
}

uint8_t SDPLoader::getFingerprint(uint64_t& value) {
  if (loader == nullptr) return SDP_NO_TRANSPORT;
  if (!_isConnectionAlive()) return SDP_NO_ANSWER;
  // Only the status check's result stops a read here; the addresses come from the IMX1050
  // constants.
  const uint32_t registers[2] = {IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET,
                                 IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET};
  uint32_t words[2] = {0, 0};
  for (int i = 0; i < 2; i++) {
    std::vector<uint8_t> packet;
    _create4ByteReadRegisterPacket(packet, registers[i]);
    std::vector<uint8_t> answer;
    _exchange(packet, answer);
    // A failed read returns before value is touched, so value changes only when both words came.
    if (!loader->getDataFromBuffer(answer, 0, words[i])) return SDP_NO_REGISTER;
  }
  // value is ORed into, not assigned, so bits the caller set stay. From 0, words 0x11111111 and
  // 0x22222222 give 0x2222222211111111.
  value |= words[0];
  value |= static_cast<uint64_t>(words[1]) << 32;
  return SDP_OK;
}
