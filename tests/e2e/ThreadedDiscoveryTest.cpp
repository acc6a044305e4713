// Direct TCP/IP discovery queries its devices concurrently: several simulated modules and
// a flood of spoofed replies, in-process, so that ThreadSanitizer sees the worker threads,
// their links and the shared display together. Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/discovery/aDiscovery.h"
#include "tests/discovery/SimDiscoveryResponder.h"
#include "tests/sim/upgrade/UpgradeSim.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/TempDir.h"
#include "updater/SerialSearch.h"
#include "updater/Updater.h"
#include "updater/cli/UpdaterDisplayInterface.h"

namespace {

using devsim::DiscoveryIdentity;
using devsim::DiscoveryResponder;
using devsim::upgrade::SimOptions;
using devsim::upgrade::UpgradeSim;

// Keeps every info and error message in a vector guarded by a mutex, so calls from several threads
// neither race on it nor lose lines. Progress and spinner calls are dropped. The discovery test
// expects no line at all.
class CountingDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { keep(text); }
  void error_message(const char* text) override { keep(std::string("error: ") + text); }
  // Returns a copy taken under the lock, so the caller reads a snapshot while other threads may
  // still append.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void keep(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Takes connections into its queue and never answers.
class SilentListener {
 public:
  // The value-initialised address has port 0, so bind takes a free port, and getsockname reads it
  // back. If any step fails, port_ stays 0, which the test rejects. The backlog of 128 lets the
  // kernel queue the flood's connections, and nothing ever accepts them.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && listen(fd_, 128) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      port_ = ntohs(local.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ThreadedDiscovery, ModulesAndSpoofedRepliesAreQueriedTogether) {
  NETTEST_ENTER_PRIVATE_NETWORK(true);
  // The namespace's first address: each responder answers discovery on it, and the serial search
  // below queries through it.
  const uint32_t interfaceAddress = nettest::address(nettest::kFirstAddress);
  std::vector<std::unique_ptr<UpgradeSim>> modules;
  std::vector<std::unique_ptr<DiscoveryResponder>> responders;
  for (uint32_t i = 0; i < 3; i++) {
    SimOptions options;
    // Serials 0x11110000 to 0x11110002 get builds 100 to 102, so a row's build follows from its
    // serial's low byte: 0x11110002 must report build 102.
    options.module.serial = 0x11110000 + i;
    options.module.build = 100 + i;
    options.module.version = 0x2C000003;  // 2.12.3: new enough to be asked for its name
    modules.push_back(std::make_unique<UpgradeSim>(options));
    ASSERT_TRUE(modules.back()->ok());
    DiscoveryIdentity identity;
    identity.serial = options.module.serial;
    identity.address = options.module.address;
    identity.model = options.module.model;
    // The reply names the simulator's TCP port, so the query for this row reaches that module.
    identity.tcpPort = modules.back()->port();
    responders.push_back(std::make_unique<DiscoveryResponder>(std::vector<uint32_t>{interfaceAddress}, identity,
                                                              htonl(INADDR_LOOPBACK)));
    ASSERT_TRUE(responders.back()->ok());
  }
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  std::vector<std::vector<uint8_t>> flood;
  // There are 12 fake serials, 0x5A000000 to 0x5A00000B, each sent twice: 24 replies, all naming
  // the silent listener. A connection there gets no answer, so each of these rows must carry an
  // error.
  for (uint32_t i = 0; i < 12; i++) {
    DiscoveryIdentity fake;
    fake.serial = 0x5A000000 + i;
    fake.tcpPort = silent.port();
    flood.push_back(devsim::discoveryReply(fake));
    flood.push_back(devsim::discoveryReply(fake));  // and each of them twice
  }
  // The spoofer's own identity is left default; setReplies makes it send the flood built above.
  DiscoveryResponder spoofer({interfaceAddress}, DiscoveryIdentity(), htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(spoofer.ok());
  spoofer.setReplies(flood);

  testsupport::TempDir store;
  CountingDisplay display;
  Updater updater("http://127.0.0.1:1/cgi/u", store.path().c_str(), display);
  const std::vector<DeviceInfo> list = updater.Discover_Devices(kLinkTypeTCPIP);

  // Counts rows per serial. The 3 modules and the 12 fake serials give 15 keys, each expected
  // exactly once, so the duplicate replies must have been merged.
  std::map<uint32_t, int> rows;
  for (const DeviceInfo& row : list) {
    rows[row.spec.serialNumber]++;
    // Shifting by 16 separates the modules from the fakes: 0x11110001 >> 16 is 0x1111, while
    // 0x5A000003 >> 16 is 0x5A00.
    if (row.spec.serialNumber >> 16 == 0x1111) {
      EXPECT_EQ(row.error, 0) << std::hex << row.spec.serialNumber;
      EXPECT_EQ(row.build, 100 + (row.spec.serialNumber & 0xFF));
      EXPECT_EQ(row.deviceName, "sim");
    } else {
      EXPECT_NE(row.error, 0) << std::hex << row.spec.serialNumber;
    }
  }
  EXPECT_EQ(rows.size(), 3u + 12u);
  for (const auto& entry : rows) EXPECT_EQ(entry.second, 1) << std::hex << entry.first;
  // A message on the display during this discovery would fail the test.
  EXPECT_TRUE(display.lines().empty());
}

// The search by serial number on its own thread: it finds the one module asked for among
// others, and stopping it in the middle of a round's wait for replies ends it at once.
TEST(ThreadedDiscovery, TheSearchBySerialNumberFindsItsModuleAndStopsAtOnce) {
  NETTEST_ENTER_PRIVATE_NETWORK(true);
  const uint32_t interfaceAddress = nettest::address(nettest::kFirstAddress);
  std::vector<std::unique_ptr<DiscoveryResponder>> responders;
  for (uint32_t i = 0; i < 3; i++) {
    DiscoveryIdentity identity;
    identity.serial = 0x22220000 + i;
    // Ports 20000 to 20002 are only advertised, with nothing listening behind them; the check
    // below needs only the reply's port, 20001 for serial 0x22220001.
    identity.tcpPort = static_cast<uint16_t>(20000 + i);
    responders.push_back(std::make_unique<DiscoveryResponder>(std::vector<uint32_t>{interfaceAddress}, identity,
                                                              htonl(INADDR_LOOPBACK)));
    ASSERT_TRUE(responders.back()->ok());
  }
  const auto now = [] { return std::chrono::steady_clock::now(); };
  // One serial that a responder names, and one that none does.
  for (const uint32_t serial : {0x22220001u, 0x0BADBEEFu}) {
    SCOPED_TRACE(std::to_string(serial));
    const bool present = serial != 0x0BADBEEFu;
    auto search = std::make_unique<updater::SerialSearch>(serial, interfaceAddress,
                                                          aTime_GetMonotonicMSTicks() + 20000, 100);
    linkSpec where{};
    // Polls every 20 ms. A present serial gets up to 5 s to be found. The absent one gets only 600
    // ms, just enough for a round to be waiting for replies when the search is stopped.
    const auto until = now() + std::chrono::milliseconds(present ? 5000 : 600);
    while (!search->found(&where) && now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(search->found(nullptr) > 0, present);
    if (present) {
      EXPECT_EQ(where.serialNumber, serial);
      EXPECT_EQ(where.t.ip.port, 20001u);
    }
    // Without an answer a round is still waiting for replies when it is stopped.
    const auto began = now();
    // Destroying the search must stop it. The time taken must stay under half of
    // aDISCOVERY_REPLY_TIMEOUT_MS, so the stop cannot have waited out a round's reply wait.
    search.reset();
    const auto stopping = now() - began;
    EXPECT_LT(stopping, std::chrono::milliseconds(aDISCOVERY_REPLY_TIMEOUT_MS / 2));
  }
}

}  // namespace
