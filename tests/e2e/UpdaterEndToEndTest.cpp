// The real Updater binary against devsim_fw (a simulated module that can be updated)
// and the fake update server, inside a network namespace of the test's own: the
// module is found by TCP/IP discovery and reached on loopback. Each test checks what
// was left behind: the module's flash, the store's files and attributes, the exit
// status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/mount.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/discovery/SimDiscoveryResponder.h"
#include "tests/e2e/FirmwareBuild.h"
#include "tests/support/SimProcess.h"
#include "tests/fakes/BirdGenerator.h"
#include "tests/fakes/FakeUpdateServer.h"
#include "tests/fakes/TestCA.h"
#include "tests/sim/RawHost.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"

namespace {

using birdgen::Bytes;

constexpr uint32_t kSerial = 0x1234ABCD;
constexpr uint32_t kBehindSerial = 0xCAFE0001;
using e2e::FirmwareBuild;
using e2e::hex8;

std::string describe(const testsupport::RunResult& r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

// The simulators' clock: the steady clock in milliseconds, the same in every process.
long steadyMs() {
  using namespace std::chrono;
  return static_cast<long>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    NETTEST_ENTER_PRIVATE_NETWORK(true);
    server = std::make_unique<FakeUpdateServer>();
    birdgen::writeFile(dir.sub("5000.bird"), latest.file);
    birdgen::writeFile(dir.sub("4000.bird"), older.file);
    configure("");
    mkdirs(dumpDir());
  }

  static void mkdirs(const std::string& path) { ASSERT_EQ(std::system(("mkdir -p " + path).c_str()), 0); }
  std::string storeRoot() const { return dir.sub("root"); }
  std::string dumpDir() const { return dir.sub("dump"); }
  std::string entry(uint32_t serial = kSerial) const { return storeRoot() + "/updater/" + hex8(serial); }
  std::string flashFile(uint32_t serial = kSerial) const { return dumpDir() + "/" + hex8(serial) + ".flash"; }
  std::string statsFile(uint32_t serial = kSerial) const { return dumpDir() + "/" + hex8(serial) + ".stats"; }

  // The server knows builds 5000 (the latest) and 4000 of the module; faults as JSON.
  // bird5000 is the file the server sends for build 5000.
  void configure(const std::string& faults, const std::string& bird5000 = std::string()) {
    std::string json = "{\"devices\": {\"" + hex8(kSerial) +
                       "\": {\"latest\": \"5000\", \"builds\": {\"5000\": \"2.12.3\", \"4000\": \"2.11.0\"}, "
                       "\"birds\": {\"5000\": \"" +
                       (bird5000.empty() ? dir.sub("5000.bird") : bird5000) + "\", \"4000\": \"" +
                       dir.sub("4000.bird") + "\"}}}";
    if (!faults.empty()) json += ", \"faults\": " + faults;
    json += "}";
    server->setConfig(json);
  }

  void startSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--serial", hex8(kSerial), "--discovery", nettest::kFirstAddress,
                                     "--dump", dumpDir(), "--reboot-leave", "800"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim.start(DEVSIM_FW_BINARY, args)) << sim.error();
  }

  // Runs the Updater with the server and store options added.
  testsupport::RunResult run(std::vector<std::string> args, int timeoutMs = 40000) {
    args.insert(args.begin(), "Updater");
    args.push_back("-u");
    args.push_back(server->url());
    args.push_back("-i");
    args.push_back(storeRoot());
    testsupport::RunOptions options;
    options.timeoutMs = timeoutMs;
    return testsupport::RunProgram(UPDATER_BINARY, args, options);
  }

  Bytes flash(uint32_t serial = kSerial) {
    sim.stop();
    return testsupport::exists(flashFile(serial)) ? birdgen::readFile(flashFile(serial)) : Bytes{0xEE};
  }
  std::string settings() const { return testsupport::readText(entry() + "/.settings"); }

  // Every byte of the build's blocks, serial number patched in, where the dump (from the
  // lowest address written) has them.
  static bool holds(const Bytes& flash, const FirmwareBuild& build) {
    const Bytes image = build.flash(kSerial);
    auto same = [&](size_t from, size_t n) {
      return flash.size() >= from + n && std::equal(image.begin() + static_cast<long>(from),
                                                    image.begin() + static_cast<long>(from + n),
                                                    flash.begin() + static_cast<long>(from));
    };
    return same(0, build.first.size()) && same(build.secondAddress - e2e::kFirmwareAddress, build.second.size());
  }
  // The REBOOTs the module took, as the simulator recorded them: the order of the REBOOT
  // and of its session's first upgrade request among all upgrade requests, that request's
  // option, and the flash then.
  struct Reboot {
    long at, began, firstOption, base;
    Bytes flash;
  };
  std::vector<Reboot> reboots() const {
    std::vector<Reboot> out;
    for (int n = 1;; n++) {
      const std::string key = "reboot" + std::to_string(n) + "_";
      const long at = testsupport::statValue(statsFile(), key + "at");
      if (at < 0) break;
      out.push_back({at, testsupport::statValue(statsFile(), key + "session_began"),
                     testsupport::statValue(statsFile(), key + "session_first"),
                     testsupport::statValue(statsFile(), key + "flash_base"),
                     birdgen::readFile(dumpDir() + "/" + hex8(kSerial) + ".reboot" + std::to_string(n) + ".flash")});
    }
    return out;
  }
  static std::string describeReboots(const std::vector<Reboot>& rs) {
    std::string text = std::to_string(rs.size()) + " REBOOT(s) taken:";
    for (const Reboot& r : rs)
      text += " [at request " + std::to_string(r.at) + ", session from request " + std::to_string(r.began) +
              " (option " + std::to_string(r.firstOption) + "), flash from " + hex8(static_cast<uint32_t>(r.base)) +
              ", " + std::to_string(r.flash.size()) + " bytes]";
    return text;
  }
  // The REBOOTs that found the whole build in flash at the end of a session that ran a
  // whole update (from INIT): what an update that reports success must have had.
  static std::vector<const Reboot*> rebootsOver(const std::vector<Reboot>& taken, const FirmwareBuild& build) {
    std::vector<const Reboot*> found;
    for (const Reboot& reboot : taken)
      if (reboot.firstOption == 0 && reboot.base == static_cast<long>(e2e::kFirmwareAddress) &&
          holds(reboot.flash, build))
        found.push_back(&reboot);
    return found;
  }

  // The Updater as run() runs it, in the background, for a test that ends it early.
  std::unique_ptr<testsupport::BackgroundProcess> startUpdater(std::vector<std::string> args) {
    args.insert(args.begin(), UPDATER_BINARY);
    for (const std::string& more : {std::string("-u"), server->url(), std::string("-i"), storeRoot()})
      args.push_back(more);
    return std::make_unique<testsupport::BackgroundProcess>(args);
  }

  // One race: hosts update the module at once, host i startsMs[i] after the first, each
  // with its own build (written as "<build>.race.bird"). Whichever reports success must
  // have had every byte of its build in flash when its REBOOT came, in one session with
  // the module from INIT to REBOOT (or two: a host that connects again after a LOAD
  // nobody answered goes on with its update, UpgradeDevice). Two can succeed only one after the other: the one's
  // REBOOT before the other's first request (on a crowded machine one update can run
  // whole before another reaches the module; the later one then rightly writes over it,
  // so each is judged by the flash at its own REBOOT, not at the round's end). An update
  // that fails says why. (The flash keeps what an update that broke off wrote outside the
  // blocks of the one that succeeded, as a module's flash does: it is compared over the
  // build's own blocks.)
  struct RaceOutcome {
    int succeeded = 0;
    int overAWrongFlash = 0;
  };
  RaceOutcome race(const std::vector<const FirmwareBuild*>& builds, const std::vector<int>& startsMs,
                   const std::vector<std::string>& simArgs) {
    RaceOutcome outcome;
    std::remove(flashFile().c_str());
    std::remove(statsFile().c_str());
    startSim(simArgs);
    std::vector<std::future<testsupport::RunResult>> hosts;
    const auto begin = std::chrono::steady_clock::now();
    for (size_t i = 0; i < builds.size(); i++) {
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(startsMs[i]));
      const std::string file = dir.sub(builds[i]->number + ".race.bird");
      hosts.push_back(std::async(std::launch::async, [this, file] { return run({"-U", "-d", hex8(kSerial), "-f", file}); }));
    }
    std::vector<testsupport::RunResult> results;
    for (auto& host : hosts) results.push_back(host.get());
    sim.stop();
    const std::vector<Reboot> taken = reboots();
    EXPECT_EQ(static_cast<long>(taken.size()), testsupport::statValue(statsFile(), "reboots"));
    std::string all;
    for (const auto& r : results) all += describe(r);
    // Per update that succeeded, the REBOOTs that found its whole build in flash at the
    // end of a session that ran the whole update.
    std::vector<std::vector<const Reboot*>> theirs(builds.size());
    for (size_t i = 0; i < results.size(); i++) {
      const auto& r = results[i];
      if (r.status == 0) {
        outcome.succeeded++;
        theirs[i] = rebootsOver(taken, *builds[i]);
        if (theirs[i].empty()) outcome.overAWrongFlash++;
        EXPECT_FALSE(theirs[i].empty()) << "build " << builds[i]->number
                                        << " reported success, but no REBOOT found it whole in flash after a "
                                           "session from INIT\n"
                                        << describeReboots(taken) << "\n"
                                        << describe(r);
        continue;
      }
      EXPECT_EQ(r.status, 1) << describe(r);
      const bool saysWhy = r.err.find("Failed to update module [" + hex8(kSerial) + "]: ") != std::string::npos ||
                           r.err.find("Failed to connect to module [" + hex8(kSerial) + "]: ") != std::string::npos;
      EXPECT_TRUE(saysWhy) << describe(r);
      EXPECT_EQ(r.err.find("Birdfile failed validation"), std::string::npos) << describe(r);
      EXPECT_EQ(r.err.find("do not match"), std::string::npos) << describe(r);
    }
    for (size_t i = 0; i < builds.size(); i++)
      for (size_t j = i + 1; j < builds.size(); j++) {
        if (results[i].status != 0 || results[j].status != 0) continue;
        bool oneAfterTheOther = false;
        for (const Reboot* a : theirs[i])
          for (const Reboot* b : theirs[j]) oneAfterTheOther |= a->at < b->began || b->at < a->began;
        EXPECT_TRUE(oneAfterTheOther) << "two updates reported success in sessions that overlapped\n"
                                      << describeReboots(taken) << "\n"
                                      << all;
      }
    // E2E_SHOW_RACE=1 shows every round.
    if (std::getenv("E2E_SHOW_RACE") != nullptr) std::printf("%s%s\n", all.c_str(), describeReboots(taken).c_str());
    return outcome;
  }

  testsupport::TempDir dir;
  std::unique_ptr<FakeUpdateServer> server;
  testsupport::SimProcess sim;
  const FirmwareBuild latest{"5000", "2.12.3", 11};
  const FirmwareBuild older{"4000", "2.11.0", 77};
};

TEST_F(EndToEnd, UpdateFromABirdFileOverTcpLeavesThePatchedImageInFlash) {
  startSim();
  const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("Updating from Birdfile: " + dir.sub("5000.bird")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
  EXPECT_EQ(flash(), latest.flash(kSerial));
  EXPECT_EQ(testsupport::statValue(statsFile(), "flash_base"), static_cast<long>(e2e::kFirmwareAddress));
  EXPECT_EQ(testsupport::statValue(statsFile(), "protocol_errors"), 0);
  EXPECT_EQ(testsupport::statValue(statsFile(), "reboots"), 1);
  // A device without a store entry gets no record of the transfer.
  EXPECT_FALSE(testsupport::exists(entry() + "/.settings"));
}

TEST_F(EndToEnd, DownloadThenUpdateInstallsTheStoredBuildAndRecordsBoth) {
  startSim();
  const auto g = run({"-G", "-d", hex8(kSerial)});
  ASSERT_EQ(g.status, 0) << describe(g);
  EXPECT_EQ(birdgen::readFile(entry() + "/5000.bird"), latest.file);
  EXPECT_NE(settings().find("LATEST_DOWNLOAD=5000.bird"), std::string::npos) << settings();
  EXPECT_NE(settings().find("LAST_DOWNLOAD_DATE="), std::string::npos);

  // The server's latest build is in the store: -U alone takes it from there.
  const auto u = run({"-U", "-d", hex8(kSerial)});
  EXPECT_EQ(u.status, 0) << describe(u);
  EXPECT_NE(u.out.find("Updating firmware with build: 5000"), std::string::npos) << u.out;
  EXPECT_EQ(flash(), latest.flash(kSerial));
  EXPECT_NE(settings().find("LATEST_TRANSFER=5000.bird"), std::string::npos) << settings();
  EXPECT_NE(settings().find("LAST_TRANSFER_DATE="), std::string::npos);
}

TEST_F(EndToEnd, DownloadAndUpdateInOneRunInstallsExactlyTheBuildAskedFor) {
  startSim({"--uei", "--features", "80000000"});
  const auto r = run({"-G", "-U", "-b", "4000", "-d", hex8(kSerial), "-m", "1"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(birdgen::readFile(entry() + "/4000.bird"), older.file);
  EXPECT_NE(settings().find("LATEST_DOWNLOAD=4000.bird"), std::string::npos) << settings();
  EXPECT_NE(settings().find("LATEST_TRANSFER=4000.bird"), std::string::npos) << settings();
  EXPECT_EQ(flash(), older.flash(kSerial));
  // Firmware pieces went as byte sequences; only the loader went in DATA packets.
  EXPECT_GT(testsupport::statValue(statsFile(), "data_uei"), 0);
  EXPECT_EQ(testsupport::statValue(statsFile(), "data"), 12);   // 300 loader bytes in 26-byte chunks
}

TEST_F(EndToEnd, ALoaderThatLeavesTheLinkIsReachedAgain) {
  startSim({"--load-leave", "800"});
  const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(flash(), latest.flash(kSerial));
  EXPECT_GE(testsupport::statValue(statsFile(), "connections"), 2);
}

TEST_F(EndToEnd, AFileForAnotherModelIsRefusedUnlessOverridden) {
  const FirmwareBuild other("6000", "2.13.0", 21, "Jostrel");
  birdgen::writeFile(dir.sub("other.bird"), other.file);
  startSim();
  const auto refused = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("other.bird")});
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_NE(refused.err.find("Connected device model and Bird file model do not match [Hemblork]"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Birdfile failed validation"), std::string::npos) << refused.err;

  const auto forced = run({"-U", "-OVERRIDE", "-d", hex8(kSerial), "-f", dir.sub("other.bird")});
  EXPECT_EQ(forced.status, 0) << describe(forced);
  EXPECT_EQ(flash(), other.flash(kSerial));
}

// A file given with -f passes the same header test as a stored one before anything of
// it goes to the device.
TEST_F(EndToEnd, AFileGivenByPathWithoutABirdHeaderIsNeverFlashed) {
  Bytes burd = latest.file;
  burd[1] = 'u';
  Bytes versionZero = latest.file;
  versionZero[5] = 0;
  startSim();
  for (const auto& c : {std::make_pair("signature burd", burd), std::make_pair("format version 0", versionZero)}) {
    SCOPED_TRACE(c.first);
    birdgen::writeFile(dir.sub("header.bird"), c.second);
    const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("header.bird")});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("Failed to load bird file"), std::string::npos) << r.err;
  }
  sim.stop();
  EXPECT_EQ(testsupport::statValue(statsFile(), "init"), 0);
  EXPECT_EQ(testsupport::statValue(statsFile(), "flash_bytes"), 0);
}

TEST_F(EndToEnd, AModuleThatIsNowhereIsReportedAndLeftAlone) {
  startSim();
  const auto r = run({"-U", "-d", "DEADBEEF", "-f", dir.sub("5000.bird")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("Failed to connect to module [DEADBEEF]"), std::string::npos) << r.err;
  sim.stop();
  EXPECT_EQ(testsupport::statValue(statsFile(), "init"), 0);
}

constexpr const char* kInUse = "the device could not be reached or is in use";

// A module serves one host at a time: while another host holds it, it takes each
// connection and closes it at once. The update says the module is in use (the Parts'
// socket called it again without a pause, tens of thousands of times a second, and the
// update ended in "Birdfile failed validation" or a model mismatch), and goes through
// once the module is free.
TEST_F(EndToEnd, AModuleInUseByAnotherHostIsSaidToBeAndCalledAtAPace) {
  startSim({"--accept", "one-host"});
  {
    // Another host holds the module: its handshake request is answered.
    simtest::RawHost holder(static_cast<uint16_t>(sim.port()));
    ASSERT_EQ(holder.ask({0xAD, 0x00}, 2).size(), 2u);
    const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("Failed to connect to module [" + hex8(kSerial) + "]: " + kInUse + "\n"),
              std::string::npos)
        << r.err;
  }
  const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(flash(), latest.flash(kSerial));
  EXPECT_EQ(testsupport::statValue(statsFile(), "reboots"), 1);
  const long turnedAway = testsupport::statValue(statsFile(), "turned_away");
  EXPECT_GE(turnedAway, 1);
  EXPECT_LE(turnedAway, 100) << "a few seconds of calls at a pace";
}

// Two updates of one module started together: the module serves the first to reach it.
// At least one goes through; one that does not says that the module is in use, never
// that the file is wrong for it.
TEST_F(EndToEnd, TwoUpdatesOfOneModuleAtOnceEndInAnUpdateAndNoFalseCause) {
  startSim({"--accept", "one-host"});
  const std::vector<std::string> update = {"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")};
  auto first = std::async(std::launch::async, [&] { return run(update); });
  auto second = std::async(std::launch::async, [&] { return run(update); });
  const testsupport::RunResult results[] = {first.get(), second.get()};
  int updated = 0;
  for (const auto& r : results) {
    if (r.status == 0) {
      updated++;
      continue;
    }
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find(kInUse), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("Birdfile failed validation"), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("do not match"), std::string::npos) << describe(r);
  }
  EXPECT_GE(updated, 1) << describe(results[0]) << describe(results[1]);
  EXPECT_EQ(flash(), latest.flash(kSerial));
  EXPECT_LE(testsupport::statValue(statsFile(), "turned_away"), 100);
}

// Another host takes the module in the middle of the update (its connection replaces
// this one's) and writes a piece of its own. Whatever the moment, the update ends
// saying why, and nothing of it goes out on a later connection: no block sent again, no
// retry, no REBOOT; the host does not even connect again (but once, to look for a
// loader whose start may have taken the module off its link), even before its transfer
// began, where it would have taken the module back. Before, the stream
// connected again by itself and carried on: a firmware block was tried again and
// succeeded over the other host's piece, a block cut by a reset went out whole on the
// new connection, a REBOOT after the last block restarted the module over the other
// host's piece with status 0, and a LOAD lost with the connection was taken for a
// loader that left, the update failing later with "firmware WRITE refused".
TEST_F(EndToEnd, ATransferWhoseModuleAnotherHostTookMeanwhileEndsWithItsCause) {
  const std::string broken = " transfer broken off: the device's connection was lost (another host may be using it)";
  const struct {
    const char* name;
    std::vector<std::string> sim;
    std::string says;   // after "Failed to update module [SERIAL]: "
    long loaderStarts;
    long connections;   // this host's
  } cases[] = {
      {"while the file is validated", {"--taken-over-system", "1"}, kInUse, 0, 1},
      {"during the loader", {"--taken-over", "1:5"}, "loader" + broken, 0, 1},
      {"once the loader runs", {"--taken-over", "2:1"}, "firmware" + broken, 1, 1},
      {"between the firmware's blocks", {"--taken-over", "5:20"}, "firmware" + broken, 1, 1},
      {"during the firmware's second block", {"--taken-over", "5:21"}, "firmware" + broken, 1, 1},
      {"inside a block, the connection reset", {"--taken-over", "1:17:reset"}, "firmware" + broken, 1, 1},
      {"between the last block and REBOOT", {"--taken-over", "5:23"}, "firmware" + broken, 1, 1},
      {"a LOAD lost with the connection", {"--silent", "2:1", "--taken-over", "2:1"}, "loader" + broken, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSim(c.sim);
    const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("Failed to update module [" + hex8(kSerial) + "]: " + c.says + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("  Retry"), std::string::npos) << "a block was tried again in the other host's session";
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    sim.stop();
    EXPECT_EQ(testsupport::statValue(statsFile(), "taken_over"), 1);
    EXPECT_EQ(testsupport::statValue(statsFile(), "late_requests"), 0) << "the session carried on on a new connection";
    EXPECT_EQ(testsupport::statValue(statsFile(), "connections"), c.connections);
    EXPECT_EQ(testsupport::statValue(statsFile(), "loader_starts"), c.loaderStarts);
    EXPECT_EQ(testsupport::statValue(statsFile(), "reboots"), 0);
  }
}

// Two hosts update one module at once, the second 0, 25, 50 or 100 ms after the first,
// and the module takes each new connection in place of the one it serves; no success
// over a mixed flash, nor two overlapping (race()). And in nearly every round one
// succeeds: the host whose connection was taken gives way, where before it connected
// again by itself and took the module back, so that about half of such rounds ended with
// both updates failed. Against a loader that ignores a second LOAD and reports the build
// the module last ran, the second host's LOAD meets the loader the first host started
// and goes unanswered; taken for a module that still ran its firmware, it ended every
// such round with both updates failed (now the update goes on, as for any LOAD that a
// loader leaves unanswered).
TEST_F(EndToEnd, TwoHostsUpdatingOneModuleAtOnceNeverBothSucceedNorSucceedOverAMixedFlash) {
  const FirmwareBuild big("5000", "2.12.3", 11, "Hemblork", 300000, 700);
  const FirmwareBuild small("4000", "2.11.0", 77);
  for (const FirmwareBuild* b : {&big, &small}) birdgen::writeFile(dir.sub(b->number + ".race.bird"), b->file);
  const struct {
    const char* name;
    std::vector<std::string> sim;
    int rounds;
    std::vector<int> gapsMs;
  } modules[] = {
      {"a loader that answers a second LOAD and reports build 0", {}, 20, {0, 25, 50, 100}},
      {"a loader that ignores a second LOAD and reports the build last run",
       {"--second-load", "ignore", "--loader-build", "last"}, 12, {25, 50, 100}},
  };
  for (const auto& m : modules) {
    SCOPED_TRACE(m.name);
    int winners = 0, wrongFlash = 0;
    for (int round = 0; round < m.rounds; round++) {
      const int gapMs = m.gapsMs[static_cast<size_t>(round) % m.gapsMs.size()];
      SCOPED_TRACE("round " + std::to_string(round) + ", second update " + std::to_string(gapMs) + " ms after the first");
      const RaceOutcome o = race({&big, &small}, {0, gapMs}, m.sim);
      if (o.succeeded >= 1) winners++;
      wrongFlash += o.overAWrongFlash;
    }
    std::printf("two updates at once, %s: %d rounds, a winner in %d, success over a wrong flash %d\n", m.name,
                m.rounds, winners, wrongFlash);
    EXPECT_GE(winners * 5, m.rounds * 4) << "an update went through in at least four rounds of five";
  }
}

// Three hosts at once, 0 to 200 ms apart, against both loaders: no success over a mixed
// flash, none overlapping another (race()).
TEST_F(EndToEnd, ThreeHostsUpdatingOneModuleAtOnceNeverSucceedOverAMixedFlash) {
  const FirmwareBuild big("5000", "2.12.3", 11, "Hemblork", 300000, 700);
  const FirmwareBuild middle("4500", "2.11.5", 55, "Hemblork", 40000, 700);
  const FirmwareBuild small("4000", "2.11.0", 77);
  for (const FirmwareBuild* b : {&big, &middle, &small}) birdgen::writeFile(dir.sub(b->number + ".race.bird"), b->file);
  const std::vector<std::string> loaders[] = {{}, {"--second-load", "ignore", "--loader-build", "last"}};
  const int gapsMs[] = {0, 25, 50, 100};
  constexpr int kRounds = 8;
  int winners = 0, wrongFlash = 0;
  for (int round = 0; round < kRounds; round++) {
    const int gapMs = gapsMs[round % 4];
    SCOPED_TRACE("round " + std::to_string(round) + ", updates " + std::to_string(gapMs) + " ms apart");
    const RaceOutcome o = race({&big, &middle, &small}, {0, gapMs, 2 * gapMs}, loaders[round % 2]);
    if (o.succeeded >= 1) winners++;
    wrongFlash += o.overAWrongFlash;
  }
  std::printf("three updates at once: %d rounds, a winner in %d, success over a wrong flash %d\n", kRounds, winners,
              wrongFlash);
}

// An update ends with success only once the module is seen running the build it wrote:
// found again after its restart and asked. Before, the end of the connection after
// REBOOT was taken for the restart, and each fault below ended with status 0 and "Update
// time" while the module sat in its loader.
TEST_F(EndToEnd, AnUpdateSucceedsOnlyWhenTheModuleIsSeenRunningTheBuildItWrote) {
  const FirmwareBuild mislabelled("5000", "2.12.3", 41, "Hemblork", 5000, 700, 1, 4000);
  birdgen::writeFile(dir.sub("mislabelled.bird"), mislabelled.file);
  const struct {
    const char* name;
    std::vector<std::string> sim;
    const char* file;
    std::string says;   // after "Failed to update module [SERIAL]: "; empty: success
    long reboots;       // REBOOTs the module acted on
  } cases[] = {
      {"an honest restart", {}, "5000.bird", "", 1},
      {"a restart that takes seconds", {"--reboot-leave", "5000"}, "5000.bird", "", 1},
      {"a restart into its loader", {"--on-reboot", "loader"}, "5000.bird", "the module came back in its loader", 1},
      {"a restart into a loader that reports the build last run", {"--on-reboot", "loader", "--loader-build", "last"},
       "5000.bird", "the module runs build 4711, not 5000", 1},
      {"a REBOOT that only closes the connection", {"--on-reboot", "close"}, "5000.bird",
       "the module came back in its loader", 0},
      {"a REBOOT that only resets the connection", {"--on-reboot", "reset"}, "5000.bird",
       "the module came back in its loader", 0},
      {"a REBOOT forgotten for another host's connection", {"--reboot-late", "1000", "--taken-over", "6:1"},
       "5000.bird", "the module came back in its loader", 0},
      {"an image that is another build than its file says", {}, "mislabelled.bird",
       "the module runs build 4000, not 5000", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSim(c.sim);
    const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub(c.file)});
    if (c.says.empty()) {
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_NE(r.err.find("Failed to update module [" + hex8(kSerial) + "]: " + c.says + "\n"), std::string::npos)
          << describe(r);
      EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    }
    sim.stop();
    EXPECT_EQ(testsupport::statValue(statsFile(), "reboots"), c.reboots);
    // The host looked once more, after the module's restart (a connection to see that it
    // listens, then the one that asks), and only asked.
    EXPECT_EQ(testsupport::statValue(statsFile(), "connections"), 3);
    EXPECT_EQ(testsupport::statValue(statsFile(), "protocol_errors"), 0);
  }
}

// A module that never comes back after its REBOOT: the flash was written, but nothing
// shows that the module runs it, and the update says so after its bound.
TEST_F(EndToEnd, AModuleNeverSeenAgainAfterItsRebootEndsTheUpdateUnconfirmed) {
  startSim({"--never-return"});
  const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")}, 60000);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("Failed to update module [" + hex8(kSerial) +
                       "]: the firmware was written, but the module's restart could not be confirmed within " +
                       std::to_string(UPDATER_RESTART_WAIT_MS / 1000) + " s\n"),
            std::string::npos)
      << describe(r);
  EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
  EXPECT_EQ(flash(), latest.flash(kSerial));
  EXPECT_FALSE(testsupport::exists(entry() + "/.settings"));
}

// A module left in its loader by an update broken off after LOAD (its host killed) is
// updated by the next one, whatever its loader does with the second LOAD and answers to
// the build query. The second update's LOAD may well go unanswered; the firmware goes on
// after it as after any LOAD a loader leaves unanswered. Before, an unanswered LOAD was
// followed by the build query, and a loader that reported the build the module last ran
// made every further update end with "the loader did not start".
TEST_F(EndToEnd, AModuleLeftInItsLoaderIsUpdatedByTheNextUpdate) {
  const FirmwareBuild big("4500", "2.11.5", 13, "Hemblork", 300000, 700);
  birdgen::writeFile(dir.sub("big.bird"), big.file);
  const struct {
    const char* name;
    std::vector<std::string> sim;
    long loadsIgnored;
  } loaders[] = {
      {"a loader that answers a second LOAD and reports build 0", {}, 0},
      {"a loader that answers a second LOAD and reports the build last run", {"--loader-build", "last"}, 0},
      {"a loader that ignores a second LOAD and reports build 0", {"--second-load", "ignore"}, 1},
      {"a loader that ignores a second LOAD and reports the build last run",
       {"--second-load", "ignore", "--loader-build", "last"}, 1},
  };
  for (const auto& l : loaders) {
    SCOPED_TRACE(l.name);
    startSim(l.sim);
    {
      auto first = startUpdater({"-U", "-d", hex8(kSerial), "-f", dir.sub("big.bird")});
      ASSERT_TRUE(sim.waitFor("load", 1, 30000)) << "the first update never started the loader";
      first->signal(SIGKILL);
      int status = 0;
      ASSERT_TRUE(first->waitExit(5000, &status));
    }
    const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    EXPECT_TRUE(holds(flash(), latest));
    EXPECT_EQ(testsupport::statValue(statsFile(), "loads_ignored"), l.loadsIgnored);
    EXPECT_EQ(testsupport::statValue(statsFile(), "running_build"), 5000);
  }
}

// After its REBOOT the module is looked for where it was at a steady pace, so an honest
// restart is confirmed soon after the module listens again, whether the module refuses
// connection requests while it restarts or drops them unanswered, and however long it
// takes within the bound. Before, each look waited out a whole discovery while the
// module was away: a module back after 2 s was first looked at 1.5 s later, and one back
// after 19 s (within the 20 s bound) was never confirmed.
TEST_F(EndToEnd, AnHonestRestartIsConfirmedSoonAfterTheModuleListensAgain) {
  const struct {
    int restartMs;
    const char* away;
  } cases[] = {{300, "refuse"}, {2000, "refuse"}, {19000, "refuse"}, {2000, "silent"}, {19000, "silent"}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.restartMs) + " ms away, connection requests " +
                             (std::string(c.away) == "refuse" ? "refused" : "dropped");
    SCOPED_TRACE(name);
    startSim({"--reboot-leave", std::to_string(c.restartMs), "--away", c.away});
    const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")}, 60000);
    const long endMs = steadyMs();
    EXPECT_EQ(r.status, 0) << describe(r);
    sim.stop();
    EXPECT_EQ(testsupport::statValue(statsFile(), "running_build"), 5000);
    const long back = testsupport::statValue(statsFile(), "back_ms");
    const long looked = testsupport::statValue(statsFile(), "last_connection_ms");
    ASSERT_GT(back, 0);
    std::printf("%s: looked at %ld ms, the update ended %ld ms after the module listened again\n", name.c_str(),
                looked - back, endMs - back);
    // The pace is 500 ms; the rest is room for a loaded machine.
    EXPECT_LE(looked - back, 1250) << "the module listened again long before it was looked at";
  }
}

// A module that comes back on another address (a new port) while another module takes
// its old one: the look sees another serial number there, leaves that module alone and
// finds the device by its serial number. The serial number decides: where the device
// never comes back, the other module at its address, running the very build expected,
// does not confirm the update. Before, the look connected to the other module every
// round (38 times in 20 s, each time taking it from whoever it served) and never looked
// for the serial number.
TEST_F(EndToEnd, AModuleThatMovedIsFoundByItsSerialNumberNotByWhatTookItsAddress) {
  constexpr uint32_t kOtherSerial = 0x0BADCAFE;
  const struct {
    const char* name;
    std::vector<std::string> sim;   // besides --return-port
    bool other;                     // another module takes the old port
    std::string says;               // after "Failed to update module [SERIAL]: "; empty: success
  } cases[] = {
      {"back elsewhere, its address taken", {}, true, ""},
      {"back elsewhere, its address left empty", {}, false, ""},
      {"never back, its address taken by a module running the build expected", {"--never-return"}, true,
       "the firmware was written, but the module's restart could not be confirmed within " +
           std::to_string(UPDATER_RESTART_WAIT_MS / 1000) + " s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int newPort = FakeUpdateServer::closedPort();
    std::vector<std::string> args = {"--return-port", std::to_string(newPort)};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    startSim(args);
    const int oldPort = sim.port();
    testsupport::SimProcess other;
    auto update = std::async(std::launch::async, [&] {
      return run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")}, 60000);
    });
    if (c.other) {
      ASSERT_TRUE(sim.waitFor("away", 1, 30000)) << "the module never left for its restart";
      const std::string otherDump = dir.sub("other-dump");
      mkdirs(otherDump);
      ASSERT_TRUE(other.start(DEVSIM_FW_BINARY, {"--serial", hex8(kOtherSerial), "--tcp", std::to_string(oldPort),
                                                 "--build", "5000", "--dump", otherDump}))
          << other.error();
    }
    const auto r = update.get();
    if (c.says.empty()) {
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(flash(), latest.flash(kSerial));
      EXPECT_EQ(testsupport::statValue(statsFile(), "running_build"), 5000);
    } else {
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_NE(r.err.find("Failed to update module [" + hex8(kSerial) + "]: " + c.says + "\n"), std::string::npos)
          << describe(r);
    }
    if (c.other) {
      other.stop();
      // Seen listening once, asked once.
      EXPECT_LE(testsupport::statValue(dir.sub("other-dump") + "/" + hex8(kOtherSerial) + ".stats", "connections"), 2);
    }
    sim.stop();
  }
}

// A host that starts its update after the module is back from another host's REBOOT is
// not broken by that host's look: the look comes right after the module's return. Before,
// it came a second and a half later, took the new host's connection in the middle of its
// update, left the module in the new host's loader with neither build whole, and the
// first host ended with status 0.
TEST_F(EndToEnd, AHostThatStartsAfterTheModuleIsBackIsNotHarmedByTheLook) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::remove(flashFile().c_str());
    std::remove(statsFile().c_str());
    startSim({"--reboot-leave", "2000"});
    auto first = std::async(std::launch::async, [&] { return run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")}); });
    ASSERT_TRUE(sim.waitFor("reboot", 1, 30000)) << "the first update never sent REBOOT";
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    const auto later = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("4000.bird")});
    const auto earlier = first.get();
    EXPECT_EQ(earlier.status, 0) << describe(earlier);
    EXPECT_EQ(later.status, 0) << describe(later);
    EXPECT_EQ(flash(), older.flash(kSerial));
    EXPECT_EQ(testsupport::statValue(statsFile(), "running_build"), 4000);
    EXPECT_EQ(testsupport::statValue(statsFile(), "reboots"), 2);
  }
}

// Behind a router the module's link stays up through its REBOOT: the update asks the
// module through the router once it has had time to restart.
TEST_F(EndToEnd, ThroughARouterTheModuleIsAskedWhatItRunsAfterItsReboot) {
  for (const auto& action : {std::string("restart"), std::string("loader")}) {
    SCOPED_TRACE(action);
    startSim({"--behind", "16:" + hex8(kBehindSerial), "--on-reboot", action});
    const auto r = run({"-U", "-d", hex8(kBehindSerial), "-r", hex8(kSerial), "-f", dir.sub("5000.bird")});
    if (action == "restart") {
      EXPECT_EQ(r.status, 0) << describe(r);
    } else {
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_NE(r.err.find("Failed to update module [" + hex8(kBehindSerial) + "]: the module came back in its loader\n"),
                std::string::npos)
          << describe(r);
    }
    EXPECT_EQ(flash(kBehindSerial), latest.flash(kBehindSerial));
  }
}

// A module that acts on REBOOT late (30 ms, 100 ms, 1.5 s) or never, and forgets it when
// another host's connection replaces the one it came on. A second host starts its update
// the moment the first host's REBOOT reaches the module. Before, the first host took the
// end of its connection for the restart and reported success while the module sat in its
// loader and the second host wrote its own build. Now an update that reports success had
// its whole build in flash when the module took its REBOOT, after one session from INIT.
// And where the module acts on the REBOOT soon, one host wins: the first host's look
// waits for the module's restart instead of taking the module from the second host the
// moment that host's connection ended its own (then both failed in every round).
TEST_F(EndToEnd, TwoHostsAgainstAModuleThatRebootsLateOrNeverNeverSucceedOverAWrongFlash) {
  const FirmwareBuild& second = latest;   // 5000
  const FirmwareBuild& first = older;     // 4000
  const FirmwareBuild* builds[] = {&first, &second};
  constexpr int kRoundsEach = 3;
  const int lateMs[] = {30, 100, 1500, -1};
  int firstWon = 0, secondWon = 0, bothFailed = 0, wrongFlash = 0, soonRounds = 0, soonWinners = 0;
  for (const int late : lateMs) {
    for (int round = 0; round < kRoundsEach; round++) {
      SCOPED_TRACE("REBOOT acted on " + (late < 0 ? std::string("never") : std::to_string(late) + " ms late") +
                   ", round " + std::to_string(round));
      std::remove(flashFile().c_str());
      std::remove(statsFile().c_str());
      startSim({"--reboot-late", std::to_string(late)});
      auto a = std::async(std::launch::async, [&] { return run({"-U", "-d", hex8(kSerial), "-f", dir.sub("4000.bird")}); });
      // The first host's REBOOT is the other host's cue; an update that failed before it
      // leaves the second to run alone.
      EXPECT_TRUE(sim.waitFor("reboot", 1, 30000)) << "the first update never sent REBOOT";
      auto b = std::async(std::launch::async, [&] { return run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")}); });
      const testsupport::RunResult results[] = {a.get(), b.get()};
      sim.stop();
      const std::vector<Reboot> taken = reboots();
      for (int i = 0; i < 2; i++) {
        const auto& r = results[i];
        if (r.status == 0) {
          (i == 0 ? firstWon : secondWon)++;
          if (rebootsOver(taken, *builds[i]).empty()) wrongFlash++;
          EXPECT_FALSE(rebootsOver(taken, *builds[i]).empty())
              << "build " << builds[i]->number << " reported success, but no REBOOT found it whole in flash after "
              << "a session from INIT\n" << describeReboots(taken) << "\n" << describe(r);
          continue;
        }
        EXPECT_EQ(r.status, 1) << describe(r);
        const bool saysWhy = r.err.find("Failed to update module [" + hex8(kSerial) + "]: ") != std::string::npos ||
                             r.err.find("Failed to connect to module [" + hex8(kSerial) + "]: ") != std::string::npos;
        EXPECT_TRUE(saysWhy) << describe(r);
      }
      if (results[0].status != 0 && results[1].status != 0) bothFailed++;
      if (late >= 0 && late <= 100) {
        soonRounds++;
        if (results[0].status == 0 || results[1].status == 0) soonWinners++;
      }
      // E2E_SHOW_RACE=1 shows every round.
      if (std::getenv("E2E_SHOW_RACE") != nullptr)
        std::printf("REBOOT %d ms late, round %d:\nfirst host %s\nsecond host %s\n%s\n", late, round,
                    describe(results[0]).c_str(), describe(results[1]).c_str(), describeReboots(taken).c_str());
    }
  }
  std::printf("REBOOT late or never, second host at the first's REBOOT: %d rounds, first host won %d, second %d, "
              "both failed %d, success over a wrong flash %d\n",
              kRoundsEach * 4, firstWon, secondWon, bothFailed, wrongFlash);
  EXPECT_GE(soonWinners * 5, soonRounds * 4) << "a REBOOT acted on within 100 ms: a winner in four rounds of five";
}

TEST_F(EndToEnd, ABlockThatFailsFiveTimesEndsTheUpdateWithoutReboot) {
  startSim({"--fail-piece", hex8(latest.secondAddress)});
  const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.out.find("  Retry 4"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  Retry 5"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
  sim.stop();
  EXPECT_EQ(testsupport::statValue(statsFile(), "prepare"), 1 + 1 + 5);   // loader, first block, five tries
  EXPECT_EQ(testsupport::statValue(statsFile(), "reboots"), 0);
  // The good first block is in flash, nothing of the failing one.
  EXPECT_EQ(testsupport::statValue(statsFile(), "flash_bytes"), static_cast<long>(latest.first.size()));
}

// Every way the upgrade protocol can fail ends with one error line that names the device,
// the part of the transfer and the request that failed.
TEST_F(EndToEnd, EveryFailedTransferSaysWhatFailedAndForWhichModule) {
  const struct {
    const char* name;
    std::vector<std::string> sim;
    const char* says;
  } cases[] = {
      {"silent on INIT", {"--silent", "0:-1"}, "loader INIT unanswered"},
      {"silent on loader DATA", {"--silent", "1:-1"}, "loader DATA unanswered"},
      {"silent on loader SUM", {"--silent", "4:-1"}, "loader SUM unanswered"},
      {"refusing PREPARE", {"--bad-prepare", "-1"}, "loader PREPARE refused"},
      {"a wrong sum for every firmware piece", {"--wrong-sum", "-1"}, "loader SUM does not match what was sent"},
      {"refusing every WRITE", {"--bad-write", "-1"}, "firmware WRITE refused"},
      {"a firmware piece that fails every try", {"--fail-piece", hex8(latest.secondAddress)}, "firmware SUM does not match what was sent"},
      // The firmware goes on after a LOAD nobody answered (a loader may well ignore it);
      // this module's firmware still ran and refused it.
      {"ignoring LOAD", {"--silent", "2:1"},
       "firmware WRITE refused (LOAD was not answered, and the module reports build 4711: its loader may not have "
       "started)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSim(c.sim);
    const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("Failed to update module [" + hex8(kSerial) + "]: " + c.says + "\n"), std::string::npos)
        << r.err;
    sim.stop();
  }

  // A file whose only serial-number place (a descriptor) lies in no firmware block.
  birdgen::BirdLayout layout;
  layout.blocks.push_back(birdgen::imageBlock(birdgen::FIRMWARE, e2e::kFirmwareAddress, birdgen::randomImage(64, 3)));
  layout.blocks.push_back(birdgen::serialOffsetsBlock(0, 0x10));
  layout.blocks.push_back(birdgen::identityBlock("5000", "2.12.3", "00000000", "Hemblork"));
  birdgen::writeFile(dir.sub("unpatchable.bird"), birdgen::file(layout));
  const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("unpatchable.bird")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("Failed to update module [" + hex8(kSerial) +
                       "]: the serial number cannot be patched into the firmware\n"),
            std::string::npos)
      << r.err;
}

TEST_F(EndToEnd, ALoaderBlockThatFailsIsNeverFollowedByStartingTheLoader) {
  const FirmwareBuild split("5100", "2.12.4", 31, "Hemblork", 5000, 700, 2);
  birdgen::writeFile(dir.sub("split.bird"), split.file);
  startSim({"--wrong-sum", "1"});   // the first loader block's sum is wrong
  const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("split.bird")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.out.find("Transferred 0 blocks, 0 total bytes"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Starting Load on Device"), std::string::npos) << r.out;
  sim.stop();
  EXPECT_EQ(testsupport::statValue(statsFile(), "prepare"), 1);
  EXPECT_EQ(testsupport::statValue(statsFile(), "load"), 0);
  EXPECT_EQ(testsupport::statValue(statsFile(), "flash_bytes"), 0);
}

TEST_F(EndToEnd, WithoutABuildTheUpdateFallsBackToTheLatestDownload) {
  startSim();
  // Nothing stored yet: the server's latest build is not at hand, nor any other.
  const auto none = run({"-U", "-d", hex8(kSerial)});
  EXPECT_EQ(none.status, 1) << describe(none);
  EXPECT_NE(none.out.find("New firmware is available.  Updater will proceed if valid firmware is found locally."),
            std::string::npos)
      << none.out;
  EXPECT_NE(none.err.find("Could not find valid build for this device."), std::string::npos) << none.err;

  ASSERT_EQ(run({"-G", "-b", "4000", "-d", hex8(kSerial)}).status, 0);
  const auto r = run({"-U", "-d", hex8(kSerial)});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("Updating with the Latest Download"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Updating firmware with build: 4000"), std::string::npos) << r.out;
  EXPECT_EQ(flash(), older.flash(kSerial));
}

TEST_F(EndToEnd, ALoaderThatNeverComesBackCostsTheWholeReconnectLoop) {
  startSim({"--load-leave", "0", "--never-return"});
  const auto r = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird"), "-X", "0x10000"}, 60000);
  EXPECT_EQ(r.status, 1) << describe(r);
  size_t refreshes = 0;
  for (size_t at = r.err.find("refreshing libusb context"); at != std::string::npos;
       at = r.err.find("refreshing libusb context", at + 1))
    refreshes++;
  EXPECT_EQ(refreshes, 5u) << r.err;
  EXPECT_EQ(r.out.find("Update time"), std::string::npos);
  EXPECT_EQ(flash().size(), 0u);
}

struct ServerFault {
  const char* name;
  const char* faults;   // JSON, empty for a closed port
  std::vector<std::string> messages;
};

TEST_F(EndToEnd, ADownloadTheServerRefusesStoresNothing) {
  const ServerFault cases[] = {
      {"no answer to the ping", "", {"Server request failed for http://127.0.0.1:"}},
      {"BIRD request refused", "{\"bird\": {\"status\": 500}}", {"Download failed", "Failed to retrieve a valid BIRD file"}},
      {"BIRD text not base64", "{\"bird\": {\"bad_base64\": true}}", {"Failed to retrieve a valid BIRD file"}},
      {"build not listed", "{\"builds\": {\"status\": 404}}", {"No valid build 5000"}},
  };
  const std::string goodUrl = server->url();
  for (const ServerFault& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.faults);
    std::vector<std::string> args = {"Updater", "-G", "-d", hex8(kSerial), "-i", storeRoot(), "-u"};
    args.push_back(std::string(c.faults).empty()
                       ? "http://127.0.0.1:" + std::to_string(FakeUpdateServer::closedPort()) + "/cgi/u"
                       : goodUrl);
    const auto r = testsupport::RunProgram(UPDATER_BINARY, args);
    EXPECT_EQ(r.status, 1) << describe(r);
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::exists(entry() + "/5000.bird"));
  }
}

// What the server sends must load as a BIRD file before it may replace a stored build:
// a good stored 5000.bird and its attributes stay exactly as they were.
TEST_F(EndToEnd, ADownloadThatIsNoBirdFileLeavesTheStoredBuildAsItWas) {
  ASSERT_EQ(run({"-G", "-d", hex8(kSerial)}).status, 0);
  const std::string stored = settings();

  Bytes burd = latest.file;
  burd[1] = 'u';
  Bytes versionZero = latest.file;
  versionZero[4] = 0;
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"truncated build", Bytes(latest.file.begin(), latest.file.begin() + static_cast<long>(latest.file.size() / 2))},
      {"not a BIRD file", Bytes{'<', 'h', 't', 'm', 'l', '>', 'n', 'o', 'p', 'e', '<', '/', 'h', 't', 'm', 'l', '>'}},
      {"signature burd", burd},
      {"format version 0", versionZero},
      {"header only", Bytes(latest.file.begin(), latest.file.begin() + 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    birdgen::writeFile(dir.sub("bad.bird"), c.bytes);
    configure("", dir.sub("bad.bird"));
    const auto r = run({"-G", "-d", hex8(kSerial)});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("Failed to retrieve a valid BIRD file"), std::string::npos) << r.err;
    EXPECT_EQ(birdgen::readFile(entry() + "/5000.bird"), latest.file);
    EXPECT_EQ(settings(), stored);
  }
  // The store still lists and installs the good build.
  const auto l = run({"-L", "-d", hex8(kSerial)});
  EXPECT_NE(l.out.find("2.12.3"), std::string::npos) << l.out;
}

// Build numbers from the server are whole numbers within 32 bits: one that wraps, carries
// junk or a sign is a bad reply, never some other build that happens to exist.
TEST_F(EndToEnd, AServerBuildNumberThatIsNoNumberIsRefused) {
  for (const char* latestText : {"4294967297", "5000junk", "-1"}) {
    SCOPED_TRACE(latestText);
    server->setConfig("{\"devices\": {\"" + hex8(kSerial) + "\": {\"latest\": \"" + latestText +
                      "\", \"builds\": {\"" + latestText +
                      "\": \"2.12.3\", \"1\": \"2.11.0\", \"5000\": \"2.12.3\", \"4294967295\": \"2.12.3\"}}}, "
                      "\"bird_dir\": \"" +
                      dir.sub("birds") + "\"}");
    mkdirs(dir.sub("birds/" + hex8(kSerial)));
    for (const char* b : {"1", "5000", "4294967295"})
      birdgen::writeFile(dir.sub("birds/" + hex8(kSerial) + "/" + b + ".bird"), latest.file);
    const auto r = run({"-G", "-d", hex8(kSerial)});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("Bad reply from the update server: build number [" + std::string(latestText) + "]"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testsupport::listDirectory(entry()), std::vector<std::string>{".settings"});
  }
}

TEST_F(EndToEnd, ADownloadWhoseFileCannotBeWrittenRecordsNothing) {
  mkdirs(entry() + "/5000.bird");   // a directory where the file must go
  const auto r = run({"-G", "-d", hex8(kSerial)});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("Failed to write file with "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
  EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos) << settings();
}

// A download ended by force while it writes the build or the attribute file (here by a
// file-size limit, which ends the Updater as a kill would) left a hidden ".NAME.tmp-*"
// file, up to the size of the build, in the device's entry for good. Nothing is left
// now, and the entry keeps what it had.
TEST_F(EndToEnd, ADownloadEndedWhileItWritesLeavesNoTemporaryBehind) {
  const auto limited = [&](int kibibytes) {
    std::vector<std::string> args = {"sh", "-c", "ulimit -f " + std::to_string(kibibytes) + "; exec \"$0\" \"$@\"",
                                     UPDATER_BINARY, "-G", "-d", hex8(kSerial), "-u", server->url(), "-i", storeRoot()};
    return testsupport::RunProgram("/bin/sh", args);
  };
  ASSERT_GT(latest.file.size(), 4096u);
  const auto bird = limited(2);   // the attribute file fits, the build does not
  EXPECT_EQ(bird.status, -1) << describe(bird);
  EXPECT_EQ(testsupport::listDirectory(entry()), std::vector<std::string>{".settings"});

  // An attribute file larger than the limit, the build smaller.
  const std::string before = settings() + "NOTE=" + std::string(24000, 'n') + "\n";
  testsupport::writeText(entry() + "/.settings", before);
  const auto attributes = limited(16);
  EXPECT_EQ(attributes.status, -1) << describe(attributes);
  EXPECT_EQ(settings(), before);
  std::vector<std::string> names = testsupport::listDirectory(entry());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings", "5000.bird"}));
  EXPECT_EQ(birdgen::readFile(entry() + "/5000.bird"), latest.file);
}

// A FIFO where a file is read (a BIRD file given with -f, the attribute file, a stored
// build) is refused at once: opening it for reading would wait for a writer for ever.
TEST_F(EndToEnd, AFifoInPlaceOfAFileNeverBlocks) {
  mkdirs(entry());
  ASSERT_EQ(mkfifo(dir.sub("fifo.bird").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((entry() + "/4444.bird").c_str(), 0644), 0);
  const auto update = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("fifo.bird")}, 20000);
  EXPECT_FALSE(update.timedOut);
  EXPECT_EQ(update.status, 1) << describe(update);
  EXPECT_NE(update.err.find("Failed to load bird file"), std::string::npos) << update.err;

  const auto list = run({"-L", "-d", hex8(kSerial)}, 20000);
  EXPECT_FALSE(list.timedOut);
  EXPECT_NE(list.out.find("4444"), std::string::npos) << describe(list);

  ASSERT_EQ(unlink((entry() + "/.settings").c_str()), 0);
  ASSERT_EQ(mkfifo((entry() + "/.settings").c_str(), 0644), 0);
  const auto download = run({"-G", "-d", hex8(kSerial)}, 20000);
  EXPECT_FALSE(download.timedOut);
  EXPECT_EQ(download.status, 1) << describe(download);
  EXPECT_NE(download.err.find("Failed to record the download in " + entry() + "/.settings"), std::string::npos)
      << download.err;
  struct stat st;
  ASSERT_EQ(stat((entry() + "/.settings").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // never replaced by what little could be read
}

// A download rewrites the device's attribute file: every entry it held before stays,
// however long its line, and the download's own are added.
TEST_F(EndToEnd, ADownloadKeepsEveryEntryOfTheAttributeFile) {
  mkdirs(entry());
  const std::string note(3000, 'n');
  testsupport::writeText(entry() + "/.settings", "CREATED_TIME=then\nNOTE=" + note +
                                                     "\nLATEST_TRANSFER=4000.bird\n  #OWNER=lab\n");
  for (int run_ = 0; run_ < 2; run_++) {
    const auto r = run({"-G", "-d", hex8(kSerial)});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string text = settings();
    EXPECT_NE(text.find("\nNOTE=" + note + "\n"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find("LATEST_TRANSFER=4000.bird\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#OWNER=lab\n"), std::string::npos) << text;
    EXPECT_NE(text.find("LATEST_DOWNLOAD=5000.bird\n"), std::string::npos) << text;
  }
}

// An attribute file that cannot be replaced (a directory stands in its place): the
// download is not recorded and says so; an update still succeeds and says so too.
TEST_F(EndToEnd, AnAttributeFileThatCannotBeSavedIsSaid) {
  mkdirs(entry() + "/.settings");
  const auto g = run({"-G", "-d", hex8(kSerial)});
  EXPECT_EQ(g.status, 1) << describe(g);
  EXPECT_NE(g.err.find("Failed to record the download in " + entry() + "/.settings"), std::string::npos) << g.err;

  startSim();
  const auto u = run({"-U", "-d", hex8(kSerial), "-f", dir.sub("5000.bird")});
  EXPECT_EQ(u.status, 0) << describe(u);
  EXPECT_NE(u.err.find("Failed to record the transfer in " + entry() + "/.settings"), std::string::npos) << u.err;
  EXPECT_EQ(flash(), latest.flash(kSerial));
}

// The store on a 64 KiB tmpfs in a mount namespace of a child's own: the small build
// fits, the large one does not. The failed download says why, leaves no part of itself
// behind and still names the small build as the latest download.
TEST_F(EndToEnd, ADownloadIntoAFullStoreFailsAndKeepsTheLatestDownload) {
  const FirmwareBuild large("5000", "2.12.3", 41, "Hemblork", 90000, 0);
  birdgen::writeFile(dir.sub("large.bird"), large.file);
  ASSERT_GT(large.file.size(), 64u * 1024u);
  configure("", dir.sub("large.bird"));
  mkdirs(storeRoot());
  const std::string report = dir.sub("report");
  const testsupport::RunResult child = testsupport::RunInChild([&]() {
    std::string why;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("store", storeRoot().c_str(), "tmpfs", 0, "size=64k") != 0) {
      testsupport::writeText(report, std::string("no private tmpfs: ") + std::strerror(errno));
      return 3;
    }
    const auto small = run({"-G", "-b", "4000", "-d", hex8(kSerial)});
    const auto full = run({"-G", "-d", hex8(kSerial)});
    const std::vector<std::string> names = testsupport::listDirectory(entry());
    const std::string text = settings();
    if (small.status != 0) why += "the small build was not stored\n" + describe(small);
    if (full.status != 1) why += "the failed download did not end with status 1\n";
    if (full.err.find("Failed to write file with ") == std::string::npos ||
        full.err.find("No space left on device") == std::string::npos)
      why += "the failure does not say why\n";
    if (names != std::vector<std::string>{".settings", "4000.bird"} &&
        names != std::vector<std::string>{"4000.bird", ".settings"}) {
      why += "the device's entry holds:";
      for (const std::string& n : names) why += " " + n;
      why += "\n";
    }
    if (text.find("LATEST_DOWNLOAD=4000.bird") == std::string::npos) why += "settings:\n" + text;
    testsupport::writeText(report, why + describe(full));
    return why.empty() ? 0 : 1;
  });
  EXPECT_EQ(child.status, 0) << testsupport::readText(report) << child.err;
}

// A server that trickles its replies (4 bytes a second) falls below the minimum rate:
// the download and the update's build query are given up within the rate's window and
// say that the server was too slow. Without a bound either would take an hour.
TEST_F(EndToEnd, ATricklingServerIsGivenUpAsTooSlow) {
  configure(R"({"*": {"pad_lines": 200, "chunk": 1, "delay_ms": 250}})");
  auto download = std::async(std::launch::async, [&] { return run({"-G", "-d", hex8(kSerial)}, 90000); });
  auto update = std::async(std::launch::async, [&] { return run({"-U", "-d", hex8(kSerial)}, 90000); });
  for (auto* pending : {&download, &update}) {
    const auto r = pending->get();
    EXPECT_FALSE(r.timedOut) << describe(r);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("Server request failed for " + server->url() + ": the server was too slow"),
              std::string::npos)
        << r.err;
  }
}

// HTTPS peers that are refused: the error line names the reason, not only the URL.
TEST_F(EndToEnd, AnHttpsRefusalSaysWhy) {
  const std::string ca = testsupport::testCADirectory();
  FakeUpdateServer untrusted(ca + "/server.pem", ca + "/server.key");
  FakeUpdateServer wrongName(ca + "/wrongname.pem", ca + "/wrongname.key");
  const std::string refused = ": SSL peer certificate or SSH remote key was not OK (";
  for (const char* command : {"-G", "-B"}) {
    SCOPED_TRACE(command);
    const auto r = testsupport::RunProgram(
        UPDATER_BINARY, {"Updater", command, "-d", hex8(kSerial), "-i", storeRoot(), "-u", untrusted.url()});
    EXPECT_NE(r.err.find("Server request failed for " + untrusted.url() + refused + "SSL certificate problem"),
              std::string::npos)
        << describe(r);
  }
  // Trusted CA, certificate for another name: refused with its own reason.
  const std::string report = dir.sub("report");
  const testsupport::RunResult child = testsupport::runTrustingCA(ca + "/ca.pem", [&]() {
    const auto r = testsupport::RunProgram(
        UPDATER_BINARY, {"Updater", "-G", "-d", hex8(kSerial), "-i", storeRoot(), "-u", wrongName.url()});
    testsupport::writeText(report, describe(r));
    return r.status == 1 && r.err.find("Server request failed for " + wrongName.url() + refused) != std::string::npos
               ? 0
               : 1;
  });
  EXPECT_EQ(child.status, 0) << testsupport::readText(report) << child.err;
}

TEST_F(EndToEnd, DiscoveryListsTheModuleFoundOverTcp) {
  startSim({"--build", "4711", "--version", "2C000003"});   // 2.12.3
  const auto r = run({"-D", "-t", "TCPIP"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("Discovered Devices: (TCPIP)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(hex8(kSerial) + "  04       00      Hemblork"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  2.12.3 (      4711)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[127.0.0.1]"), std::string::npos) << r.out;
  // 2.12.3 is new enough to be asked for its name.
  EXPECT_NE(r.out.find("[127.0.0.1]        sim"), std::string::npos) << r.out;
}

// TCP listeners that never say a word: what a spoofed discovery reply can name to cost
// each connection attempt its whole time-out. A silent one takes connections (the
// kernel's queue does); a crowded one has a short queue that the probes of the rows
// naming it fill, so that their links' connections wait their whole time-out, one
// after another; a deaf one has its queue filled from the start, so that connection
// requests are dropped and a connect can only time out.
enum class Listener { kSilent, kCrowded, kDeaf };

class SilentListener {
 public:
  explicit SilentListener(Listener kind) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    const int queue = kind == Listener::kSilent ? 512 : kind == Listener::kCrowded ? 8 : 0;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd_, queue) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
      return;
    port_ = ntohs(local.sin_port);
    for (int i = 0; kind == Listener::kDeaf && i < 4; i++) {
      const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&local), sizeof local);
      fillers_.push_back(filler);
    }
  }
  ~SilentListener() {
    for (int fd : fillers_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A flood of spoofed discovery replies, sent from 127.0.0.1 inside the test's own
// network namespace: sixty devices that do not exist, each naming one of the silent
// listeners, and one of them fifty times over. The real module is listed once, and the
// flood costs about five seconds more than a discovery without it (rows naming a
// crowded listener stretched it to twenty).
TEST_F(EndToEnd, SpoofedDiscoveryRepliesCostOnlyAFewSeconds) {
  startSim();
  const auto timed = [&]() {
    const auto start = std::chrono::steady_clock::now();
    testsupport::RunResult r = run({"-D", "-t", "TCPIP"}, 120000);
    return std::make_pair(r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  const auto plain = timed();
  ASSERT_EQ(plain.first.status, 0) << describe(plain.first);

  SilentListener silent(Listener::kSilent), crowded(Listener::kCrowded), deaf(Listener::kDeaf);
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(crowded.port(), 0);
  ASSERT_NE(deaf.port(), 0);
  const uint16_t ports[] = {silent.port(), crowded.port(), deaf.port()};
  std::vector<std::vector<uint8_t>> flood;
  for (uint32_t i = 0; i < 60; i++) {
    devsim::DiscoveryIdentity fake;
    fake.serial = 0x5A000000 + i;
    fake.tcpPort = ports[i % 3];
    flood.push_back(devsim::discoveryReply(fake));
  }
  devsim::DiscoveryIdentity repeated;
  repeated.serial = 0x5B000000;
  repeated.tcpPort = silent.port();
  for (int i = 0; i < 50; i++) flood.push_back(devsim::discoveryReply(repeated));
  devsim::DiscoveryResponder spoofer({nettest::address(nettest::kFirstAddress)}, repeated, htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(spoofer.ok());
  spoofer.setReplies(flood);

  const auto flooded = timed();
  const testsupport::RunResult& r = flooded.first;
  EXPECT_EQ(r.status, 0) << describe(r);
  size_t rows = 0;
  for (size_t at = r.out.find(hex8(kSerial)); at != std::string::npos; at = r.out.find(hex8(kSerial), at + 1)) rows++;
  EXPECT_EQ(rows, 1u) << r.out;
  size_t repeats = 0;
  for (size_t at = r.out.find("5B000000"); at != std::string::npos; at = r.out.find("5B000000", at + 1)) repeats++;
  EXPECT_EQ(repeats, 1u) << r.out;
  std::printf("discovery without the flood %.2f s, with it %.2f s\n", plain.second, flooded.second);
  EXPECT_LT(flooded.second, plain.second + 6.5) << "without the flood " << plain.second << " s, with it "
                                                << flooded.second << " s";
}

TEST_F(EndToEnd, ADeviceThatCannotBeConnectedIsListedWithoutVersion) {
  // Discovery names a port on which nothing listens.
  startSim({"--advertise-port", std::to_string(FakeUpdateServer::closedPort())});
  const auto r = run({"-D", "-t", "TCPIP"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find(hex8(kSerial) + "  04       04      Hemblork       0.0.0 (         0)"), std::string::npos)
      << r.out;
}

TEST_F(EndToEnd, BuildListsOfTheServerAndOfTheStore) {
  const auto b = run({"-B", "-d", hex8(kSerial)});
  EXPECT_EQ(b.status, 0) << describe(b);
  EXPECT_NE(b.out.find("5000"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("2.11.0"), std::string::npos) << b.out;

  ASSERT_EQ(run({"-G", "-d", hex8(kSerial)}).status, 0);
  // A file with a good header whose body does not load, and one that is no BIRD file.
  Bytes broken = {'b', 'i', 'r', 'd', 0x01, 0x01, 0x78, 0x9C, 0x00, 0x01, 0x02};
  birdgen::writeFile(entry() + "/4444.bird", broken);
  testsupport::writeText(entry() + "/notes.txt", "hello");
  const auto l = run({"-L", "-d", hex8(kSerial)});
  EXPECT_EQ(l.status, 0) << describe(l);
  EXPECT_NE(l.out.find("5000"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("2.12.3"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("4444"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("notes.txt"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find(".settings"), std::string::npos) << l.out;
}

// The builds -L lists, build text to version, read from its table.
std::map<std::string, std::string> listedBuilds(const std::string& out) {
  std::map<std::string, std::string> builds;
  std::istringstream lines(out);
  std::string line;
  bool table = false;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const auto trimmed = [](std::string text) { return text.erase(text.find_last_not_of(' ') + 1); };
    const std::string build = trimmed(line.substr(0, tab)), version = trimmed(line.substr(tab + 1));
    if (table) builds[build] = version;
    table = table || build == "Build";
  }
  return builds;
}

// Only a file named exactly "<build>.bird" is a stored build. A stray beside it whose
// name merely begins the same way (a backup, an editor's copy, a file named "5000") is
// listed under its whole name and never hides the build's version, whichever of the two
// the folder lists first. The store is on a tmpfs, which lists a folder in the order
// its files were made (one way round or the other): each stray is made once before and
// once after the build, each time in a device folder of its own, so one of the two lists
// it first.
TEST_F(EndToEnd, AStrayFileNeverHidesAStoredBuild) {
  const std::vector<std::string> strays = {"5000.bird.bak",  "5000.bird~", "5000.bird.orig",
                                           "5000.bird.copy", "5000.birdx", "5000"};
  mkdirs(storeRoot());
  const std::string report = dir.sub("report");
  const testsupport::RunResult child = testsupport::RunInChild([&]() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("store", storeRoot().c_str(), "tmpfs", 0, "size=16m") != 0) {
      testsupport::writeText(report, std::string("no private tmpfs: ") + std::strerror(errno));
      return 3;
    }
    std::string why;
    uint32_t serial = 0x50000000;
    for (const std::string& stray : strays) {
      bool listedFirst = false;
      for (const bool strayMadeFirst : {true, false}) {
        serial++;
        mkdirs(entry(serial));
        const std::string build = entry(serial) + "/5000.bird", other = entry(serial) + "/" + stray;
        if (strayMadeFirst) testsupport::writeText(other, "not a build");
        birdgen::writeFile(build, latest.file);
        if (!strayMadeFirst) testsupport::writeText(other, "not a build");
        const std::vector<std::string> order = testsupport::listDirectory(entry(serial));
        listedFirst = listedFirst || std::find(order.begin(), order.end(), stray) <
                                         std::find(order.begin(), order.end(), "5000.bird");
        const auto l = run({"-L", "-d", hex8(serial)});
        const std::map<std::string, std::string> expected = {{"5000", "2.12.3"}, {stray, ""}};
        if (l.status != 0 || listedBuilds(l.out) != expected)
          why += stray + (strayMadeFirst ? " made first" : " made last") + ":\n" + describe(l) + "\n";
      }
      if (!listedFirst) why += "the folder never listed " + stray + " before 5000.bird\n";
    }
    testsupport::writeText(report, why);
    return why.empty() ? 0 : 1;
  });
  EXPECT_EQ(child.status, 0) << testsupport::readText(report) << child.err;
}

TEST_F(EndToEnd, UpdateAndDiscoveryThroughARouterModule) {
  startSim({"--behind", "16:" + hex8(kBehindSerial)});
  const auto d = run({"-D", "-r", hex8(kSerial)});
  EXPECT_EQ(d.status, 0) << describe(d);
  EXPECT_NE(d.out.find(hex8(kBehindSerial)), std::string::npos) << d.out;

  const auto u = run({"-U", "-d", hex8(kBehindSerial), "-r", hex8(kSerial), "-f", dir.sub("5000.bird")});
  EXPECT_EQ(u.status, 0) << describe(u);
  EXPECT_EQ(flash(kBehindSerial), latest.flash(kBehindSerial));
  EXPECT_EQ(birdgen::readFile(flashFile(kSerial)).size(), 0u);   // the router itself is untouched
}

}  // namespace
