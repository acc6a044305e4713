// A crowd of connections on a link server's frontend (peers/crowd_client.py, many
// DEALERs in one Python process) never costs another client its requests: connections
// that send nothing take no room from the requests, connections that arrive shed
// nothing that waits, and past the number of connections the server serves, an idle one
// gives way to a fresh client. Independent Python clients, the simulated module behind
// a TCP/IP device link in this process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/linkserver/CrowdPeer.h"
#include "tests/linkserver/ServerFixture.h"

namespace lstest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::BackgroundProcess;

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The system entity's byte-sequence option 31, written in chunks: [03 9F 20 bytes.. seq].
std::vector<uint8_t> chunk(uint8_t sequence, bool more, size_t count, uint8_t fill) {
  std::vector<uint8_t> wire = {ServerFixture::kModule, static_cast<uint8_t>(count + 4), 0x03, 0x9F, 0x20};
  for (size_t i = 0; i < count; i++) wire.push_back(static_cast<uint8_t>(fill + i));
  wire.push_back(static_cast<uint8_t>((more ? 0x80 : 0x00) | sequence));
  return wire;
}
const std::string kWriteAck = "040303" "df00";

// Fewer connections than any crowd here: the server has at least this many (its cap
// may be below the crowd) once the crowd has connected.
constexpr size_t kMostOfACrowd = 1000;
constexpr rlim_t kDescriptors = 8192;

class Crowd : public ServerFixture {
 protected:
  void SetUp() override {
    // Room for thousands of connections in this process (the server's end of each)
    // and in the crowd's (which inherits it), before the first server takes the measure
    // of it.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kDescriptors) {
      const rlimit wanted{kDescriptors, std::max<rlim_t>(limit.rlim_max, kDescriptors)};
      if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, kDescriptors) << "crowds of connections need a descriptor limit (ulimit -n) of at least "
                                            << kDescriptors << ", and this process may not raise its own";
    ServerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startServer();
    crowd_ = BackgroundProcess::python(peerScript("crowd_client.py"), {"--connect", "tcp://127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(crowd_->waitFor("READY"));
  }
  void TearDown() override {
    crowd_.reset();
    ServerFixture::TearDown();
  }

  // Opens idle connections until the crowd has total, and waits until the server holds
  // most of it (bounded).
  void idleCrowd(size_t total) {
    crowd_->send("idle " + std::to_string(total - opened_));
    opened_ = total;
    ASSERT_TRUE(crowd_->waitFor("IDLE", ++commands_, 30000));
    const auto start = Clock::now();
    // Past the cap, connections give way and come back: the count swings from one look
    // to the next, so the look that saw enough is the one that counts.
    size_t seen = 0;
    while ((seen = established(port)) < kMostOfACrowd && msSince(start) < 60000)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(seen, kMostOfACrowd) << "the crowd never connected";
  }

  // Echoes that c waits for one at a time (each within limitMs): how many came back
  // right.
  static unsigned oneAtATime(Client& c, unsigned count, uint8_t tag, int limitMs) {
    unsigned answered = 0;
    for (unsigned n = 0; n < count; n++) {
      const size_t before = c.frames().size();
      c.send(echoRequest(kModule, tag, n));
      if (!c.waitFrames(before + 1, limitMs)) continue;
      answered += c.frames()[before].hex == hex(echoRequest(kModule, tag, n));
    }
    return answered;
  }

  // How many of the echoes (tag, 0..count-1) c has received, each once and in order.
  static unsigned echoesIn(const std::vector<Frame>& frames, uint8_t tag, unsigned count) {
    unsigned next = 0;
    for (const Frame& f : frames)
      if (next < count && f.hex == hex(echoRequest(kModule, tag, next))) next++;
    return next;
  }

  std::unique_ptr<BackgroundProcess> crowd_;
  size_t opened_ = 0;
  size_t commands_ = 0;
};

// However many connections sit idle (more than the server serves, too), a client
// pipelining echoes has every one answered, and a byte-sequence write of three chunks
// reaches the device as one run and is acknowledged.
TEST_F(Crowd, IdleConnectionsTakeNoRoomFromRequests) {
  for (size_t crowd : {1300u, 3000u}) {
    SCOPED_TRACE(crowd);
    idleCrowd(crowd);
    auto c = client();
    c->echoes(20, 0x20);
    c->waitFrames(20, 10000);
    EXPECT_EQ(echoesIn(c->fence(), 0x20, 20), 20u);

    sim->device->clearReceived();
    const std::vector<std::vector<uint8_t>> write = {chunk(0, true, 24, 0x10), chunk(1, true, 24, 0x30),
                                                     chunk(2, false, 10, 0x50)};
    for (const auto& w : write) c->send(w);
    std::vector<std::string> answers;
    for (const Frame& f : c->fence()) answers.push_back(f.hex);
    EXPECT_EQ(answers, std::vector<std::string>{kWriteAck});
    std::vector<std::string> seen;
    for (const devsim::Received& r : sim->device->received()) seen.push_back(hex(devsim::wireBytes(r.packet)));
    std::vector<std::string> run;
    for (const auto& w : write) run.push_back(hex(w));
    EXPECT_NE(std::search(seen.begin(), seen.end(), run.begin(), run.end()), seen.end())
        << "the chunks did not reach the device as one run";
  }
}

// Connections that arrive while requests wait for their turn shed none of them: not a
// client's twenty, nor another client's single one.
TEST_F(Crowd, ArrivingConnectionsShedNoWaitingRequest) {
  devsim::Config slow = sim->device->config();
  slow.replyDelayMs = 50;   // every request takes the worker a while
  sim->device->setConfig(slow);
  idleCrowd(1200);
  auto busy = client();
  auto many = client();
  auto single = client();
  busy->echoes(60, 0xB0);   // the worker's work for a few seconds, taken in turn
  ASSERT_TRUE(busy->waitFrames(1, 10000));
  many->echoes(20, 0x21);
  single->send(echoRequest(kModule, 0x22, 0));
  crowd_->send("idle 100");   // arrive while the twenty and the one wait
  EXPECT_TRUE(crowd_->waitFor("IDLE", ++commands_, 10000));
  many->waitFrames(20, 20000);
  single->waitFrames(1, 20000);
  EXPECT_EQ(echoesIn(many->fence(), 0x21, 20), 20u);
  EXPECT_EQ(echoesIn(single->fence(), 0x22, 1), 1u);
}

// One process holding a crowd of idle connections, opening and closing one more every
// 50 ms, while a client keeps the worker busy with a flood of requests: a client that
// asks one echo at a time still has every one answered.
TEST_F(Crowd, AChurningCrowdBesideAFloodStarvesNobody) {
  devsim::Config slow = sim->device->config();
  slow.replyDelayMs = 20;
  sim->device->setConfig(slow);
  idleCrowd(1240);
  auto flood = client();
  auto good = client();
  good->fence();
  flood->peer().send("flood 241");
  ASSERT_TRUE(flood->waitFrames(1, 10000));
  crowd_->send("churn 50");
  ASSERT_TRUE(crowd_->waitFor("CHURN"));
  EXPECT_EQ(oneAtATime(*good, 20, 0x23, 5000), 20u);
  flood->peer().send("stop");
}

// 1,100 clients that each keep two echoes in flight, with room for all of them: a
// client that was served before they came and pauses 0.5 to 5 s between requests gets
// every answer, and a client that comes afterwards is answered within 3 s. (With a cap
// below the crowd, every connection held something, so each newcomer was ended: the
// fresh client was never answered, and the paced one lost its connection in a pause.)
TEST_F(Crowd, BusyClientsLeaveRoomForFreshAndPacedOnes) {
  auto paced = client();
  unsigned asked = 0;
  auto ask = [&](int limitMs) {
    const std::vector<uint8_t> request = echoRequest(kModule, 0x24, asked++);
    const size_t before = paced->frames().size();
    paced->send(request);
    return paced->waitFrames(before + 1, limitMs) && paced->frames()[before].hex == hex(request);
  };
  ASSERT_TRUE(ask(3000));
  crowd_->send("keep 1100 2");
  ASSERT_TRUE(crowd_->waitFor("KEEPING", 1, 30000));
  const auto start = Clock::now();
  size_t seen = 0;
  while ((seen = established(port)) < 1100 && msSince(start) < 20000)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(seen, kMostOfACrowd) << "the crowd never connected";

  const auto fresh = Clock::now();
  auto newcomer = client();
  newcomer->send(echoRequest(kModule, 0x25, 0));
  EXPECT_TRUE(newcomer->waitFrames(1, 3000)) << "a fresh client was not answered within 3 s";
  std::printf("a fresh client beside 1,100 busy ones: answered after %ld ms\n", msSince(fresh));
  unsigned answered = 0;
  const std::vector<int> pauses = {500, 5000, 2000};
  for (int pause : pauses) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    answered += ask(3000);
  }
  EXPECT_EQ(answered, pauses.size()) << "the paced client lost answers";
}

// A server whose process has few descriptors, so that a few hundred connections are past
// its cap; the server is made by each test (a bare one, or one with its owner's link).
class SmallCap : public ServerFixture {
 protected:
  static constexpr rlim_t kDescriptors = 256;
  static constexpr size_t kPast = 300;   // clients: more than the cap
  void SetUp() override {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = kDescriptors;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ServerFixture::SetUp();
  }
  // A crowd past the cap whose clients each ask once, so that newcomers that ask keep
  // coming in, each making the longest idle connection that may give way give way.
  static std::string askingCrowd() { return "open " + std::to_string(kPast) + " " + hex(echoRequest(kModule, 0x70, 0)); }
};

// The program that holds the device link reads its module through the link that
// aLink_CreateServer hands it. That link comes in by a way of its own, which no other
// process can take: it is not one of the connections the cap counts, and it never gives
// way. Idle past the served pause while newcomers that ask press past the cap, it would
// be the first to go were it counted (it was, over TCP: ended, it came back as a new
// connection); its reads go on in the same connection.
TEST_F(SmallCap, TheOwnersOwnConnectionIsNeitherCountedNorEnded) {
  uint16_t served = 0;
  uint32_t at = 0;
  aLinkRef own = aLink_CreateServer(device, &served, &at, 1);
  ASSERT_NE(own, 0u);
  device = 0;   // the owner's link holds the device link's use from here on
  ASSERT_TRUE(echoes(own, 0x30));
  const uint64_t connection = aLink_GetConnection(own);
  ASSERT_NE(connection, 0u);
  {
    CrowdPeer crowd(served);
    ASSERT_TRUE(crowd.ready());
    ASSERT_TRUE(crowd.command(askingCrowd(), "OPENED"));
    ASSERT_GE(crowd.reach(kDescriptors / 2), kDescriptors / 2);
    // Idle past the served pause, and a little more for a newcomer to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(aSERVER_SERVED_PAUSE_MS + 2000));
    for (uint8_t n = 0; n < 3; n++) EXPECT_TRUE(echoes(own, static_cast<uint8_t>(0x31 + n))) << int(n);
    EXPECT_EQ(aLink_GetConnection(own), connection) << "the owner's connection gave way to the crowd";
  }
  aLink_Destroy(&own);
}

// The local port of this process's TCP connection to a listener elsewhere (rem: that
// listener's port), from the kernel's table; 0 when there is none.
uint16_t localPortTo(uint16_t rem) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "01") continue;
    if (std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == rem)
      return static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return 0;
}

// The ephemeral ports of this namespace narrowed to one for as long as it lives.
class OnePort {
 public:
  explicit OnePort(uint16_t port) {
    std::ifstream in(kRange);
    std::getline(in, saved_);
    std::ofstream(kRange) << port << " " << port << "\n";
  }
  ~OnePort() { std::ofstream(kRange) << saved_ << "\n"; }
  OnePort(const OnePort&) = delete;
  OnePort& operator=(const OnePort&) = delete;

 private:
  static constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string saved_;
};

// The program also has a client link to a listener elsewhere. A local client whose
// connection to the frontend has the same local port as that link's (it asked the
// kernel until it got it; here the test narrows the ephemeral ports to that one) is no
// owner of anything: idle past its first request's time while newcomers that ask press
// past the cap, it gives way like any other. (It was spared for good: the owner was recognised
// by a local address and port alone.)
TEST_F(SmallCap, AClientOnTheLocalPortOfTheProgramsOwnLinkIsNoOwner) {
  startServer();
  const int elsewhere = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(elsewhere, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = loopback();
  socklen_t size = sizeof at;
  ASSERT_EQ(bind(elsewhere, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(elsewhere, 4), 0);
  ASSERT_EQ(getsockname(elsewhere, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const uint16_t elsewherePort = ntohs(at.sin_port);
  aLinkRef other = aLink_CreateClient(loopback(), elsewherePort, 0);
  ASSERT_NE(other, 0u);
  const auto start = Clock::now();
  uint16_t shared = 0;
  while ((shared = localPortTo(elsewherePort)) == 0 && msSince(start) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(shared, 0) << "the link never connected";
  std::unique_ptr<Client> impostor;
  {
    OnePort only(shared);
    impostor = client({"--watch"});
    ASSERT_TRUE(impostor->peer().waitFor("CONNECTED", 1, 5000));
  }
  ASSERT_EQ(localPortTo(port), shared) << "the impostor did not get the link's local port";
  {
    CrowdPeer crowd(port);
    ASSERT_TRUE(crowd.ready());
    crowd.command(askingCrowd(), "OPENED");
    EXPECT_TRUE(impostor->peer().waitFor("DISCONNECTED", 1, 15000))
        << "a client on the program's own local port was never ended past the cap";
  }
  aLink_Destroy(&other);
  close(elsewhere);
}

}  // namespace
}  // namespace lstest
