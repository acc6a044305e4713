#pragma once
// The upgrade entity of a simulated module (command 0x5F): a state machine over a flash
// model, parsed from the wire form alone.
//
// Running firmware -> INIT -> loader blocks (PREPARE, DATA..., SUM) -> LOAD (the loader
// runs; the module may leave its link and come back) -> firmware pieces (PREPARE, then
// DATA... or one UEI byte sequence, SUM, WRITE per piece) -> REBOOT (the module leaves
// and comes back running what the flash holds).
//
// The build a module runs is what it answers to the build query (its model holds the
// value; the build sink keeps it current): the firmware's own from the flash, and while
// its loader runs whatever that loader answers (Settings::loaderBuild: 0, or the build
// the module last ran; nothing fixes what a loader says). A firmware image carries its build as a
// big-endian word kBuildWordOffset bytes into the lowest flash address written; a module
// whose flash holds no such word, or 0 or 0xFFFFFFFF there, has nothing to run and stays
// in its loader. Before any WRITE the flash holds Settings::runningBuild.
//
// Anything the host does out of order is answered as a module would (a bad status or
// nothing) and counted in protocolErrors(), so tests can insist on a clean exchange.
// A module serves one host session at a time (a connection, a plug-in): what it keeps
// across sessions is its state (upgrade announced, loader running) and its memories, but
// a transfer (PREPARE, then DATA, SUM, WRITE) belongs to the session that prepared it, so
// a piece cannot be continued or written from another one. From REBOOT until it is back
// (restarted()) it answers nothing.
// Every public method is thread-safe.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/SimWire.h"

namespace devsim {
namespace upgrade {

constexpr uint8_t kCmdUpgrade = 0x5F;
// Where a simulated firmware image keeps its build number (see above).
constexpr uint32_t kBuildWordOffset = 16;
enum Option : uint8_t {
  kInit = 0,
  kData = 1,
  kLoad = 2,
  kPrepare = 3,
  kSum = 4,
  kWrite = 5,
  kReboot = 6,
  kStatus = 7,
  kDataUei = 10,
};

// Ways to fail on purpose. Counters give how many replies are spoiled; -1 spoils all.
struct Faults {
  int wrongCount = 0;        // DATA acknowledged with one byte less than sent
  int wrongSum = 0;          // SUM answered with a sum off by one
  int badPrepare = 0;        // PREPARE answered with status 1
  int badWrite = 0;          // WRITE answered with status 1
  int badSum = 0;            // SUM answered with status 1 and the right sum
  int silent = 0;            // requests of silentOption are not answered
  int silentOption = -1;
  int shortReply = 0;        // replies to shortOption lose their value bytes
  int shortOption = -1;
  uint32_t failFirmwareAddress = 0xFFFFFFFF;   // PREPARE of the piece at this address: every SUM there wrong
};

// What a module does with a REBOOT it acts on. kRestart: it leaves and comes back running
// what the flash holds. kIntoLoader: it leaves and comes back in its loader. kClose and
// kReset: it only closes (FIN) or resets (RST) the connection and stays in its loader,
// as a loader that rejects the image, or a watchdog that restarts only the network side.
enum class RebootAction { kRestart, kIntoLoader, kClose, kReset };

// What a running loader answers to the build query: 0 (it has no build of its own), or
// the build the module last ran before it.
enum class LoaderBuild { kZero, kLastRun };

struct Settings {
  uint16_t blockSize = 256;       // named in every PREPARE reply
  uint32_t loadBase = 0x20000000;
  bool acceptUeiData = false;     // answers UEI sets of option 10
  // Starts as a loader already running from RAM (put there by the chip's boot ROM):
  // firmware pieces are taken without INIT and LOAD first.
  bool loaderRunning = false;
  // Another host updating the module too: once the takenOverAt-th request of option
  // takenOverOption (-1: never) is answered, it takes the module (its newer connection
  // replaces the served one) and writes a piece of its own, kOtherHostPiece zero bytes at
  // the first loader address while the module takes a loader, else at the first
  // firmware address; then the first host may connect again.
  int takenOverOption = -1;
  unsigned takenOverAt = 0;
  // The served connection is reset (RST) rather than closed: the first host's next write
  // fails at once instead of going into the void.
  bool takenOverByReset = false;
  // The build the flash holds when the module starts.
  uint32_t runningBuild = 0;
  RebootAction rebootAction = RebootAction::kRestart;
  // The module acts on a REBOOT this many ms after it came (-1: never), serving on
  // meanwhile; a connection that replaces the one the REBOOT came on before then makes
  // it forget the REBOOT (its network task restarted with the new connection). Carried
  // out by the transport, as the close and reset actions are.
  int rebootLateMs = 0;
  LoaderBuild loaderBuild = LoaderBuild::kZero;
  // A LOAD that comes while the loader runs already (a second host's, or an update's
  // after one that broke off once its loader ran) is not answered, and the loader goes
  // on taking firmware. Otherwise it is answered as the first was.
  bool loaderIgnoresLoad = false;
  Faults faults;
};

constexpr unsigned kOtherHostPiece = 26;

// What the module does that its transport must carry out (leave the link, come back).
// RebootPending: a REBOOT came that the module acts on late, never, or by closing its
// connection (Settings::rebootLateMs, rebootAction kClose or kReset); the transport
// decides, then calls takeReboot() or forgetReboot().
enum class Event { LoaderStarted, Rebooted, RebootPending };

struct Counts {
  unsigned requests[16] = {};     // per option (10 included)
  unsigned protocolErrors = 0;
  unsigned loaderStarts = 0;
  unsigned reboots = 0;
  unsigned takeOvers = 0;
  // Upgrade requests that came in a session begun after the other host took the module:
  // the first host carrying on where it was no more.
  unsigned lateRequests = 0;
  // REBOOTs the module never acted on (forgotten, or only its connection closed).
  unsigned rebootsForgotten = 0;
  // LOADs a running loader left unanswered (Settings::loaderIgnoresLoad).
  unsigned loadsIgnored = 0;
};

// A REBOOT as the module took it: the host session that sent it, where it stood among
// the module's upgrade requests (numbered from 1 as they come, every session's alike),
// where that session's first upgrade request stood and which option it was, and the
// flash as it was then (as image() gives it). A session that follows its host's LOAD on
// a new connection with nothing between (the host connected again after a LOAD nobody
// answered) counts from the first request of the session that sent the LOAD. A session
// whose first request is INIT and whose REBOOT comes before another session's first
// request ran its update before the other one began.
struct RebootRecord {
  uint32_t session = 0;
  unsigned at = 0;
  unsigned sessionBegan = 0;
  uint8_t sessionFirstOption = 0;
  std::vector<uint8_t> flash;
  uint32_t flashBase = 0;
};

class UpgradeDevice {
 public:
  using EventSink = std::function<void(Event)>;
  using BuildSink = std::function<void(uint32_t build)>;

  explicit UpgradeDevice(uint8_t address, Settings settings = Settings());

  uint8_t address() const { return address_; }
  void setSettings(const Settings& settings);
  Settings settings() const;
  // Called (on the transport's thread, without the lock) for LOAD and REBOOT. Without a
  // sink, LOAD is acknowledged at once and REBOOT changes nothing on the link.
  void setEventSink(EventSink sink);
  // True when the sink will acknowledge LOAD itself (after coming back).
  void setLoadAcknowledgedBySink(bool bySink);
  // Called (without the lock) with the build the module runs whenever that changes: 0 at
  // LOAD, what the flash holds once the module is back after a REBOOT.
  void setBuildSink(BuildSink sink);

  // Answers one packet to this module's address; false when it is no upgrade request.
  // session: the host session that carried it (the device's connection count).
  bool handle(const WirePacket& in, std::vector<WirePacket>& out, uint32_t session);
  // The module is back after REBOOT (its transport says when); until then it answers
  // nothing. Without an event sink REBOOT leaves it running at once.
  void restarted();
  // The transport's decision on the pending REBOOT of that session (Event::RebootPending):
  // act on it now (recorded as every REBOOT taken; false when that session has none
  // pending), or never. A REBOOT of another session that comes meanwhile takes the place
  // of a pending one, which is then forgotten.
  bool takeReboot(uint32_t session);
  void forgetReboot(uint32_t session);
  // The build the module runs now (0: its loader).
  uint32_t runningBuild() const;

  // The acknowledgement of LOAD, for a sink that sends it after coming back.
  WirePacket loadAcknowledgement() const;
  // True once, after the request that Settings::takenOverOption/takenOverAt name was
  // handled: its transport then lets the other host take the module.
  bool takeOverDue();
  // What that other host does while it holds the module: PREPARE at the first address,
  // one piece of zeros, SUM (and WRITE for firmware). Counted as taken_over.
  void otherHostPiece();
  // The other host takes the module from this session now (its transport decided when);
  // requests of later sessions count as late.
  void markTakenOver(uint32_t session);

  // Flash as written by WRITE: address -> byte. image() gives the bytes from the lowest
  // to the highest written address (gaps 0xFF) and that lowest address.
  std::vector<uint8_t> image(uint32_t* lowest) const;
  // Loader memory (the loader blocks' bytes as received), the same way.
  std::vector<uint8_t> loaderImage(uint32_t* lowest) const;
  Counts counts() const;
  // Every REBOOT taken (not those heard while restarting), in order.
  std::vector<RebootRecord> reboots() const;
  std::string stateName() const;
  // key=value lines for a stats file (for the Nth REBOOT, from 1: rebootN_session,
  // rebootN_at, rebootN_session_began, rebootN_session_first, rebootN_flash_base).
  std::string report() const;

 private:
  enum class State { Running, Announced, LoaderRunning, Rebooting };
  // The session of the other host (--taken-over), which no host session ever is.
  static constexpr uint32_t kOtherHost = 0xFFFFFFFF;
  enum class Target { None, Loader, Firmware };

  WirePacket packet(std::vector<uint8_t> data) const;
  // Records the REBOOT of the request at `at` of session and leaves for the restart.
  void takeRebootLocked(uint32_t session, unsigned at);
  // What the module runs once it is back: the flash's build, or 0 (its loader).
  uint32_t bootBuildLocked() const;
  // Its loader runs from now on; returns what it answers to the build query.
  uint32_t enterLoaderLocked();
  // Back from a restart running build (0: its loader); returns the build query's answer.
  uint32_t bootLocked(uint32_t build);
  bool spoil(int& counter);
  void uei(const std::vector<uint8_t>& d, std::vector<WirePacket>& out);
  void protocolError();

  mutable std::mutex mutex_;
  const uint8_t address_;
  Settings settings_;
  EventSink sink_;
  BuildSink buildSink_;
  bool loadBySink_ = false;
  uint32_t running_ = 0;           // what it answers to the build query
  uint32_t lastRun_ = 0;           // the firmware build it ran last
  bool inLoader_ = false;          // its loader runs (from LOAD, or back in it)
  bool rebootPending_ = false;     // a REBOOT whose fate the transport decides
  uint32_t pendingSession_ = 0;
  unsigned pendingAt_ = 0;
  State state_ = State::Running;
  Target target_ = Target::None;
  uint32_t cursor_ = 0;            // where the next piece goes
  uint32_t preparedIn_ = 0;        // the session whose PREPARE the transfer belongs to
  uint32_t session_ = 0;           // the session of the request being handled
  bool takenOver_ = false;         // the other host took the module in takenSession_
  uint32_t takenSession_ = 0;
  uint32_t firstLoader_ = 0;       // the first loader and firmware PREPAREs' addresses
  uint32_t firstFirmware_ = 0;
  bool takeOverDue_ = false;
  bool spoiledPiece_ = false;
  std::vector<uint8_t> pending_;   // bytes received since the last PREPARE or WRITE
  std::vector<uint8_t> ueiIncoming_;
  uint8_t ueiExpected_ = 0;
  bool ueiBroken_ = false;
  std::map<uint32_t, uint8_t> flash_;
  std::map<uint32_t, uint8_t> loader_;
  Counts counts_;
  unsigned requestsInOrder_ = 0;   // upgrade requests handled so far, all sessions
  struct SessionStart {
    unsigned at;
    uint8_t option;
  };
  // Per session: the first upgrade request of the update it carries (of the session
  // before it, when it continues that one's update after its LOAD).
  std::map<uint32_t, SessionStart> sessionStarts_;
  uint32_t lastSession_ = 0;       // the session and option of the latest upgrade request
  uint8_t lastOption_ = 0xFF;
  std::vector<RebootRecord> reboots_;
};

}  // namespace upgrade
}  // namespace devsim
