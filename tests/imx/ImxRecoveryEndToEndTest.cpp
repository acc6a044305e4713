// The real Updater binary on the i.MX road of -N and -U -t RECOVER: the simulated boot
// ROM on emulated USB HID or on a paced pty, and the live loader that arrives on the
// emulated USB bus after the jump, all in this process; the Updater child inherits the
// emulation (umockdev's preload library and testbed). The update server is the fake
// one on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/aLibusb.h"
#include "tests/support/Subprocess.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/fakes/BirdGenerator.h"
#include "tests/fakes/FakeUpdateServer.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/imx/LiveLoader.h"
#include "tests/imx/SdpHidFrontEnd.h"
#include "tests/sim/sdp/SdpRom.h"
#include "tests/sim/sdp/SdpSerialPty.h"
#include "tests/usb/UsbEmulator.h"

namespace {

using birdgen::Bytes;

// The serial number passed with -d and written into the recovery files' identity record; hex8
// turns it into "00C0FFEE", the device key the fake server's configuration uses.
constexpr uint32_t kSerial = 0x00C0FFEE;
// Where every BIRD file puts the firmware block; expectFirmwareFlashed checks that the loader's
// upgrade recorded this as its lowest address.
constexpr uint32_t kFirmwareAddress = 0x60000000;
// The build that birdFile writes into the identity record and that storeLatestDownload uses for
// the store file name, for example "9000.bird".
constexpr uint32_t kLoaderBuild = 9000;
constexpr uint32_t kFirmwareBuild = 9100;
// The identifier words of the live loader: subindexes 0 to 3.
const uint32_t kIdentifier[4] = {0xA0A0A0A0, 0xB1B1B1B1, 0xC2C2C2C2, 0xD3D3D3D3};
// Printed and sent to the server with identifier 3 first.
constexpr const char* kFingerprintLine = "[ D3D3D3D3 C2C2C2C2 B1B1B1B1 A0A0A0A0 ]";
// The same four words as kFingerprintLine, with the spaces percent-encoded; the recovery test
// looks for it in the op=fix request.
constexpr const char* kFingerprintQuery = "fp=D3D3D3D3%20C2C2C2C2%20B1B1B1B1%20A0A0A0A0";

// Eight zero-padded uppercase hex digits, so 0x00C0FFEE becomes "00C0FFEE". This is the form used
// for store directory names, for -d and for the server's device keys.
std::string hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// The run's exit status and both output streams, added to failed assertions so the child's own
// messages are visible.
std::string describe(const testsupport::RunResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts matches that do not overlap, because each search resumes after the end of the previous
// match: "aa" occurs twice in "aaaa".
unsigned count(const std::string& text, const std::string& part) {
  unsigned n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// The loader as the BIRD file and the simulated boot ROM see it. The blocks are written in this
// order, and when entry is -1 the file carries no loader-entry block; tests that leave it unset
// expect the jump at 0x20000400.
struct Loader {
  std::vector<std::pair<uint32_t, Bytes>> blocks;  // address, image
  int64_t entry = -1;                              // -1: no loader-entry block
};

// Each test wires a simulated boot ROM to a USB HID or pty front end plus a live loader, runs the
// Updater binary as a child, and then checks what the simulators recorded.
class ImxRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    USBEMU_REQUIRE_PRELOAD();
    // Only USB should ever be looked at; a fault that fell back to TCP/IP discovery
    // must not reach a real network.
    NETTEST_ENTER_PRIVATE_NETWORK(false);
    // The bus is created first because the HID front end and the live loader are attached to it in
    // onUsb and onSerial.
    bus = std::make_unique<usbemu::Bus>();
    // Two loader blocks of 3000 and 1200 bytes at separate addresses, so expectLoaderWritten can
    // tell the writes apart by address and content.
    loaderImage.blocks = {{0x20000000, birdgen::randomImage(3000, 1)}, {0x20200000, birdgen::randomImage(1200, 2)}};
    firmware = birdgen::randomImage(4000, 3);
  }
  // Objects are released in reverse order of their dependencies: the loader and front ends that
  // use the ROM and bus go first, then libusb, then the bus itself.
  void TearDown() override {
    live.reset();
    hid.reset();
    pty.reset();
    Tallowick_libusb_exit();
    bus.reset();
  }

  // The loader reports the fixed identifier words. It takes an entry only when the file carries a
  // loader-entry block, so the file and the loader agree on where the jump goes.
  sdpsim::LiveLoaderOptions options() {
    sdpsim::LiveLoaderOptions o;
    for (int i = 0; i < 4; i++) o.identifier[i] = kIdentifier[i];
    if (loaderImage.entry >= 0) o.entry = static_cast<uint32_t>(loaderImage.entry);
    return o;
  }
  // The HID front end serves the ROM on the bus's testbed. The live loader gets that HID device
  // and arrives on the bus after the ROM's jump.
  void onUsb(sdpsim::LiveLoaderOptions o) {
    hid = std::make_unique<sdpsim::HidFrontEnd>(rom, bus->testbed());
    live = std::make_unique<sdpsim::LiveLoader>(*bus, rom, o, &hid->device());
  }
  void onUsb() { onUsb(options()); }
  // The ROM is served on a pty at 115200 baud, while the loader still arrives on the emulated USB
  // bus. hid stays null here, so a test that touches hid must use onUsb.
  void onSerial(sdpsim::LiveLoaderOptions o) {
    pty = std::make_unique<sdpsim::SerialPty>(rom, 115200);
    live = std::make_unique<sdpsim::LiveLoader>(*bus, rom, o);
  }

  // A BIRD file with the loader's blocks, a firmware image (unless left out) and an
  // identity record.
  std::string birdFile(const std::string& name, bool withFirmware = true, const std::string& serial = "DEADDEAD") {
    // Blocks go in this order: loader blocks, optional entry, optional firmware, then the identity
    // record. The default serial "DEADDEAD" is the device key the server tests give the default
    // loader.
    birdgen::BirdLayout layout;
    for (const auto& b : loaderImage.blocks) layout.blocks.push_back(birdgen::imageBlock(birdgen::LOADER, b.first, b.second));
    if (loaderImage.entry >= 0) layout.blocks.push_back(birdgen::loaderEntryBlock(static_cast<uint32_t>(loaderImage.entry)));
    if (withFirmware) layout.blocks.push_back(birdgen::imageBlock(birdgen::FIRMWARE, kFirmwareAddress, firmware));
    layout.blocks.push_back(birdgen::identityBlock(std::to_string(kLoaderBuild), "2.12.3", serial, "Hemblork"));
    const std::string path = dir.sub(name);
    birdgen::writeFile(path, birdgen::file(layout));
    return path;
  }
  // The store entry of a device whose latest download is that file.
  void storeLatestDownload(uint32_t serial, uint32_t build, const std::string& file) {
    // mkdir is asserted to succeed for root, updater and the device directory, so this can run at
    // most once per test. The .settings file names the copied file as the latest download.
    const std::string entry = dir.sub("root/updater/" + hex8(serial));
    for (const std::string& d : {dir.sub("root"), dir.sub("root/updater"), entry}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    birdgen::writeFile(entry + "/" + std::to_string(build) + ".bird", birdgen::readFile(file));
    testsupport::writeText(entry + "/.settings", "LATEST_DOWNLOAD=" + std::to_string(build) + ".bird\n");
  }
  // The ROM's record against the loader's blocks and its entry.
  void expectLoaderWritten(uint32_t entry) {
    // The ROM's writes must match the loader blocks one for one and in order. The size is asserted
    // first so the loop never indexes past blocks.
    const auto writes = rom.writes();
    ASSERT_EQ(writes.size(), loaderImage.blocks.size()) << rom.dump();
    for (size_t i = 0; i < writes.size(); i++) {
      EXPECT_EQ(writes[i].address, loaderImage.blocks[i].first);
      EXPECT_EQ(writes[i].bytes, loaderImage.blocks[i].second);
    }
    ASSERT_TRUE(rom.jumpAddress().has_value());
    EXPECT_EQ(*rom.jumpAddress(), entry);
  }
  void expectFirmwareFlashed() {
    // The loader's upgrade must hold exactly the firmware bytes at kFirmwareAddress, with no
    // protocol errors and a single reboot.
    uint32_t low = 0;
    EXPECT_EQ(live->upgrade().image(&low), firmware);
    EXPECT_EQ(low, kFirmwareAddress);
    EXPECT_EQ(live->upgrade().counts().protocolErrors, 0u);
    EXPECT_EQ(live->upgrade().counts().reboots, 1u);
  }

  // The test's arguments come first. The store root and -X 0x10001 are always appended after them.
  testsupport::RunResult run(std::vector<std::string> args, bool fastPauses = false) {
    std::vector<std::string> all = {"Updater"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-i", dir.sub("root"), "-X", "0x10001"});
    // Unless the test passes -u, the child gets a URL on a port that is closed, so no request can
    // reach a server by accident.
    if (std::find(args.begin(), args.end(), "-u") == args.end()) {
      // No server unless a test names one: this port is closed.
      all.insert(all.end(), {"-u", "http://127.0.0.1:" + std::to_string(FakeUpdateServer::closedPort()) + "/cgi/u"});
    }
    testsupport::RunOptions o;
    o.timeoutMs = 120000;
    // The pauses library is appended to the inherited LD_PRELOAD, separated by ":", so the child
    // keeps the USB emulation preload. Tests that wait through retry rounds use this.
    if (fastPauses) {
      const char* preload = std::getenv("LD_PRELOAD");
      o.setEnv.push_back(std::string("LD_PRELOAD=") + (preload != nullptr ? preload : "") + ":" + FAST_PAUSES_LIBRARY);
    }
    const testsupport::RunResult r = testsupport::RunProgram(UPDATER_BINARY, all, o);
    // To watch the road by hand (see README.md).
    if (std::getenv("IMX_SHOW_RUNS") != nullptr) {
      std::string line = "$";
      for (const std::string& a : all) line += " " + a;
      std::cout << line << "\n" << describe(r) << std::endl;
    }
    return r;
  }

  testsupport::TempDir dir;
  Loader loaderImage;
  Bytes firmware;
  // rom is declared before the front ends and the loader that use it, so it outlives them even
  // without TearDown.
  sdpsim::Rom rom;
  std::unique_ptr<usbemu::Bus> bus;
  std::unique_ptr<sdpsim::HidFrontEnd> hid;
  std::unique_ptr<sdpsim::SerialPty> pty;
  std::unique_ptr<sdpsim::LiveLoader> live;
};

// ----- -N, the fingerprint -----

TEST_F(ImxRecovery, FingerprintOverUsbWithTheLoaderOfTheStoresLatestDownload) {
  // Set before birdFile and onUsb so that both the file's entry block and the loader carry
  // 0x20000800, which expectLoaderWritten then checks as the jump.
  loaderImage.entry = 0x20000800;
  // Stored under the placeholder serial, because before any serial is known only the placeholder
  // can be looked up.
  storeLatestDownload(sdpsim::kPlaceholderSerial, kLoaderBuild, birdFile("loader.bird"));
  onUsb();
  const auto r = run({"-N", "-s", "USB"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(has(r.out, kFingerprintLine)) << describe(r);
  expectLoaderWritten(0x20000800);
  // -N resets the chip once the words are read; the loader leaves the bus.
  EXPECT_TRUE(live->waitForDepartures(1, 5000));
  EXPECT_EQ(live->resets(), 1u);
}

// With no store entry, the Updater fetches build 9000 of DEADDEAD from the server, stores it in
// root/updater/DEADDEAD/9000.bird, and jumps to the default entry.
TEST_F(ImxRecovery, FingerprintOverUsbDownloadsTheDefaultLoaderWithTheDisplayMuted) {
  FakeUpdateServer server;
  const std::string file = birdFile("served.bird");
  server.setConfig(R"({"devices": {"DEADDEAD": {"builds": {"9000": "2.12.3"}, "birds": {"9000": ")" + file +
                   R"("}}}})");
  onUsb();
  const auto r = run({"-N", "-s", "USB", "-u", server.url()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(has(r.out, kFingerprintLine)) << describe(r);
  // The download's own messages stay off the console.
  EXPECT_FALSE(has(r.out, "Retrieving build")) << describe(r);
  EXPECT_FALSE(has(r.out, "Validating build")) << describe(r);
  EXPECT_TRUE(has(r.err, "Existing loader device not found. Downloading.")) << describe(r);
  expectLoaderWritten(0x20000400);
  EXPECT_TRUE(testsupport::exists(dir.sub("root/updater/DEADDEAD/9000.bird")));
  bool fetched = false;
  // It is enough for any one request to carry both op=bird and sn=DEADDEAD.
  for (const auto& q : server.requests()) fetched = fetched || (has(q, "op=bird") && has(q, "sn=DEADDEAD"));
  EXPECT_TRUE(fetched);
}

TEST_F(ImxRecovery, FingerprintOverAPacedSerialLineWithAFiveThousandByteLoader) {
  // The LPC probe goes first on a serial port and leaves its "?" in the ROM's frame.
  loaderImage.blocks = {{0x20000000, birdgen::randomImage(5000, 4)}};
  storeLatestDownload(sdpsim::kPlaceholderSerial, kLoaderBuild, birdFile("loader.bird"));
  onSerial(options());
  const auto r = run({"-N", "-s", pty->path()});
  ASSERT_EQ(r.status, 0) << describe(r) << rom.dump();
  EXPECT_TRUE(has(r.out, kFingerprintLine)) << describe(r);
  expectLoaderWritten(0x20000400);
  // The loader acts on the reset on its own thread: it has once it has left the bus.
  EXPECT_TRUE(live->waitForDepartures(1, 5000));
  EXPECT_EQ(live->resets(), 1u);
}

// ----- -U -t RECOVER -----

struct Announced {
  const char* name;
  uint32_t serial;
};

class ImxRecoveryAnnounced : public ImxRecovery, public ::testing::WithParamInterface<Announced> {};

// When a file and a serial number are given with -f and -d, the server records no request at all.
// The loader is not reset and goes on to receive the firmware.
TEST_P(ImxRecoveryAnnounced, RecoveryWithAFileAndASerialNumberAsksNoServer) {
  FakeUpdateServer server;
  const std::string file = birdFile("recovery.bird", true, hex8(kSerial));
  sdpsim::LiveLoaderOptions o = options();
  // Whichever serial number the loader announces, the outcome expected is the same.
  o.serial = GetParam().serial;
  onUsb(o);
  const auto r = run({"-U", "-t", "RECOVER", "-s", "USB", "-f", file, "-d", hex8(kSerial), "-u", server.url()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(server.requests().empty());
  expectLoaderWritten(0x20000400);
  EXPECT_TRUE(has(r.out, "Update time: ")) << describe(r);
  // The loader stays running after the fingerprint (no reset) and gets the firmware.
  EXPECT_EQ(live->resets(), 0u);
  expectFirmwareFlashed();
}

// Each instance is named after its Announced::name.
INSTANTIATE_TEST_SUITE_P(LoaderSerialNumber, ImxRecoveryAnnounced,
                         ::testing::Values(Announced{"Placeholder", sdpsim::kPlaceholderSerial},
                                           Announced{"OwnSerialNumber", kSerial}),
                         [](const ::testing::TestParamInfo<Announced>& p) { return std::string(p.param.name); });

TEST_F(ImxRecovery, RecoveryWithoutAFileTakesSerialNumberAndBuildFromTheServer) {
  FakeUpdateServer server;
  const std::string loaderFile = birdFile("loader.bird");
  const std::string firmwareFile = birdFile("firmware.bird", true, hex8(kSerial));
  // The "recovery" entry maps the fingerprint (identifier 3 first) to serial 00C0FFEE and build
  // 9100. The test then expects an op=fix request with that fingerprint and an op=bird request for
  // that serial and build.
  server.setConfig(R"({"devices": {"DEADDEAD": {"builds": {"9000": "2.12.3"}, "birds": {"9000": ")" + loaderFile +
                   R"("}}, "00C0FFEE": {"builds": {"9100": "2.12.3"}, "birds": {"9100": ")" + firmwareFile +
                   R"("}}}, "recovery": {"D3D3D3D3 C2C2C2C2 B1B1B1B1 A0A0A0A0": {"serial": "00C0FFEE", "build": "9100"}}})");
  // Until the server names the device, only the placeholder can be looked for.
  onUsb();
  const auto r = run({"-U", "-t", "RECOVER", "-s", "USB", "-u", server.url()});
  ASSERT_EQ(r.status, 0) << describe(r);
  bool fixed = false, fetched = false;
  for (const auto& q : server.requests()) {
    fixed = fixed || (has(q, "op=fix") && has(q, kFingerprintQuery));
    fetched = fetched || (has(q, "op=bird") && has(q, "bld=9100") && has(q, "sn=00C0FFEE"));
  }
  EXPECT_TRUE(fixed) << describe(r);
  EXPECT_TRUE(fetched) << describe(r);
  EXPECT_TRUE(has(r.out, "Recovering firmware with build: 9100")) << describe(r);
  EXPECT_TRUE(has(r.out, "Update time: ")) << describe(r);
  expectFirmwareFlashed();
}

// ----- refusals -----

TEST_F(ImxRecovery, FingerprintRefusesABirdFileWithoutASerialNumber) {
  // -f without -d on -N is refused before anything is sent, so the ROM records no frame.
  onUsb();
  const auto r = run({"-N", "-s", "USB", "-f", birdFile("loader.bird")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(has(r.err, "Add serial number or remove the bird filename to use a default recovery image."))
      << describe(r);
  EXPECT_TRUE(has(r.err, "Got no response from chip")) << describe(r);
  EXPECT_TRUE(rom.frames().empty());
}

// Nothing is attached: no ROM on the emulated USB and no tty at that path. Each road must fail the
// same way.
TEST_F(ImxRecovery, NoBootRomOnEitherRoad) {
  storeLatestDownload(sdpsim::kPlaceholderSerial, kLoaderBuild, birdFile("loader.bird"));
  for (const std::string& port : std::vector<std::string>{"USB", dir.sub("no-such-tty")}) {
    SCOPED_TRACE(port);
    const auto r = run({"-N", "-s", port});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(has(r.err, "Error loading liveloader.")) << describe(r);
    EXPECT_TRUE(has(r.err, "Got no response from chip")) << describe(r);
  }
}

TEST_F(ImxRecovery, OnlyTheExactTextUSBSelectsUSB) {
  storeLatestDownload(sdpsim::kPlaceholderSerial, kLoaderBuild, birdFile("loader.bird"));
  onUsb();
  // Lowercase "usb" is taken as a serial path. The ROM's HID device must never be opened and no
  // frame may reach the ROM.
  const auto r = run({"-N", "-s", "usb", "-X", "0x10000000"});
  EXPECT_EQ(r.status, 1) << describe(r);
  // "usb" named a serial line that is not there; the boot ROM's HID device was never opened.
  EXPECT_TRUE(has(r.err, "Error loading liveloader.")) << describe(r);
  EXPECT_EQ(hid->device().opens(), 0u);
  EXPECT_TRUE(rom.frames().empty());
}

TEST_F(ImxRecovery, ARefusedLoaderBlockStartsNothing) {
  storeLatestDownload(sdpsim::kPlaceholderSerial, kLoaderBuild, birdFile("loader.bird"));
  sdpsim::Knobs k;
  // The second block is refused, so no jump is made and the loader never arrives.
  k.refuseWritesAt = {0x20200000};
  rom.setKnobs(k);
  onUsb();
  const auto r = run({"-N", "-s", "USB"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(has(r.err, "Error loading liveloader.")) << describe(r);
  EXPECT_FALSE(rom.jumpAddress().has_value());
  EXPECT_EQ(live->arrivals(), 0u);
}

// The loader never appears. Five lines of three tries each add up to the 15 tries the final
// message reports, and fastPauses keeps those rounds short.
TEST_F(ImxRecovery, ALoaderThatNeverArrivesIsLookedForInFifteenRounds) {
  storeLatestDownload(sdpsim::kPlaceholderSerial, kLoaderBuild, birdFile("loader.bird"));
  sdpsim::LiveLoaderOptions o = options();
  o.appears = false;
  onUsb(o);
  const auto r = run({"-N", "-s", "USB"}, true);
  EXPECT_EQ(r.status, 1) << describe(r);
  ASSERT_TRUE(rom.jumpAddress().has_value());
  EXPECT_EQ(count(r.err, "Failed enumeration after 3 tries, refreshing libusb context."), 5u) << describe(r);
  EXPECT_TRUE(has(r.err, "Could not connect to device.")) << describe(r);
  EXPECT_TRUE(has(r.err, "Failed to read the fingerprint of the chip on USB: no loader on USB after 15 tries\n"
                         "Got no response from chip\n"))
      << describe(r);
}

// With a closed part every block is written but the jump is refused. No loader is then looked for,
// so "Could not connect to device." must not appear.
TEST_F(ImxRecovery, AClosedChipRefusesTheJumpAndNoLoaderIsLookedFor) {
  storeLatestDownload(sdpsim::kPlaceholderSerial, kLoaderBuild, birdFile("loader.bird"));
  sdpsim::Knobs k;
  k.habClosed = true;
  rom.setKnobs(k);
  onUsb();
  const auto r = run({"-N", "-s", "USB"}, true);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(rom.writes().size(), loaderImage.blocks.size());
  EXPECT_FALSE(rom.jumpAddress().has_value());
  EXPECT_EQ(live->arrivals(), 0u);
  EXPECT_FALSE(has(r.err, "Could not connect to device.")) << describe(r);
  EXPECT_TRUE(has(r.err, "Failed to read the fingerprint of the chip on USB: the boot ROM refused the jump to the "
                         "loader at 0x20000400\nGot no response from chip\n"))
      << describe(r);
}

// Each failure on the i.MX road of a recovery says its cause before the line that the
// recovery ends with.
struct Cause {
  // knob adjusts the ROM's knobs or the loader's options for one failure. jumped says whether the
  // ROM should have recorded a jump before it.
  const char* name;
  std::function<void(sdpsim::Knobs&, sdpsim::LiveLoaderOptions&)> knob;
  std::string text;
  bool jumped;
};

// Lets gtest print a Cause by its name instead of its bytes.
void PrintTo(const Cause& c, std::ostream* os) { *os << c.name; }

class ImxLoaderStepFailure : public ImxRecovery, public ::testing::WithParamInterface<Cause> {};

TEST_P(ImxLoaderStepFailure, SaysItsCauseBeforeTheRecoveryEnds) {
  const Cause& c = GetParam();
  sdpsim::Knobs k;
  sdpsim::LiveLoaderOptions o = options();
  c.knob(k, o);
  rom.setKnobs(k);
  onUsb(o);
  const std::string file = birdFile("recovery.bird", true, hex8(kSerial));
  const auto r = run({"-U", "-t", "RECOVER", "-s", "USB", "-f", file, "-d", hex8(kSerial)}, true);
  EXPECT_EQ(r.status, 1) << describe(r);
  // The cause line followed by "Could not get Device Identifier" must be the very last text on
  // stderr, which the end-of-string compare checks.
  const std::string tail = "Failed to recover the chip on USB: " + c.text + "\nCould not get Device Identifier\n";
  EXPECT_TRUE(r.err.size() >= tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
      << describe(r);
  EXPECT_EQ(rom.jumpAddress().has_value(), c.jumped);
  // No prepare request means the firmware upgrade never started.
  EXPECT_EQ(live->upgrade().counts().requests[devsim::upgrade::kPrepare], 0u);
}

// Only NoLoaderOnUsb fails after the ROM's jump; the other two fail before it.
INSTANTIATE_TEST_SUITE_P(
    Causes, ImxLoaderStepFailure,
    ::testing::Values(
        Cause{"ClosedPart", [](sdpsim::Knobs& k, sdpsim::LiveLoaderOptions&) { k.habClosed = true; },
              "the boot ROM refused the jump to the loader at 0x20000400", false},
        Cause{"NoStatusForABlock", [](sdpsim::Knobs& k, sdpsim::LiveLoaderOptions&) { k.silentAfterImage = true; },
              "no status for the loader block at 0x20000000", false},
        Cause{"NoLoaderOnUsb", [](sdpsim::Knobs&, sdpsim::LiveLoaderOptions& o) { o.appears = false; },
              "no loader on USB after 15 tries", true}),
    [](const ::testing::TestParamInfo<Cause>& p) { return std::string(p.param.name); });

// The loader leaves after its identifier is read. The recovery fails before any prepare request,
// yet "Update time: " is still printed.
TEST_F(ImxRecovery, ALoaderGoneBeforeTheFirmwareFailsTheRecovery) {
  sdpsim::LiveLoaderOptions o = options();
  o.leaveAfterIdentifier = true;
  onUsb(o);
  const auto r = run({"-U", "-t", "RECOVER", "-s", "USB", "-f", birdFile("recovery.bird"), "-d", hex8(kSerial)}, true);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(has(r.err, "Could not connect to device")) << describe(r);
  EXPECT_TRUE(has(r.out, "Update time: ")) << describe(r);
  EXPECT_EQ(live->upgrade().counts().requests[devsim::upgrade::kPrepare], 0u);
}

// A file given with -f that fails the store's header test never reaches the boot ROM.
TEST_F(ImxRecovery, AFileWithoutABirdHeaderNeverReachesTheBootRom) {
  onUsb();
  birdgen::Bytes burd = birdgen::readFile(birdFile("recovery.bird"));
  // Changing the header's second byte makes the file fail the store's header test, so the ROM
  // records no write and no jump.
  burd[1] = 'u';
  birdgen::writeFile(dir.sub("burd.bird"), burd);
  const auto r = run({"-U", "-t", "RECOVER", "-s", "USB", "-f", dir.sub("burd.bird"), "-d", hex8(kSerial)});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(rom.writes().empty());
  EXPECT_FALSE(rom.jumpAddress().has_value());
}

TEST_F(ImxRecovery, ABirdFileWithoutFirmwareNeverReachesTheLoader) {
  onUsb();
  // The file has loader blocks and an identity record but no firmware block, so loading it fails
  // after the fingerprint step.
  const auto r = run({"-U", "-t", "RECOVER", "-s", "USB", "-f", birdFile("empty.bird", false), "-d", hex8(kSerial)});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(has(r.err, "Failed to load bird file")) << describe(r);
  // The fingerprint ran (the loader is up), but nothing was sent to it and it was not
  // rebooted: the firmware it had is untouched.
  EXPECT_EQ(live->upgrade().counts().reboots, 0u);
  EXPECT_EQ(live->upgrade().counts().requests[devsim::upgrade::kPrepare], 0u);
  EXPECT_FALSE(has(r.out, "Update time: ")) << describe(r);
}

}  // namespace
