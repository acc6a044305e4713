// What a crowd of connections costs the process that holds a link server, with the
// server at or near its cap, and whom it keeps serving: server_holder (a Module with the
// default configuration on a simulated module of its own) under a descriptor limit of
// the test's choosing, measured from /proc, beside a Python crowd (peers/crowd_client.py)
// and Python clients (peers/dealer_client.py).
//
// The bounds: with room (a limit of 16,384) 5,000 idle connections cost the holder no
// more memory each than kIdleConnectionKB, no more than 1 s of CPU in 10 s, and fresh
// clients are served within 5 s. At a limit of 1,024, past the cap, whether the crowd
// keeps two echoes in flight on each connection or sends nothing and comes back every
// 100 ms once ended, the holder uses at most 1 s of CPU in 10 s, its own reads go on,
// a client that was being served before the crowd keeps being served through pauses of
// up to 5 s, and (idle crowd) fresh clients are served within 5 s.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/linkserver/CrowdPeer.h"
#include "tests/linkserver/HolderProcess.h"
#include "tests/linkserver/ServerFixture.h"

namespace lstest {
namespace {

using testsupport::BackgroundProcess;

// What one idle connection may cost the holder, at most (README, "link server").
constexpr long kIdleConnectionKB = 40;
constexpr double kMostCpuShare = 0.1;   // 1 s of CPU in 10 s
constexpr int kFreshMs = 5000;

// A client that connects now and asks one echo: whether it was answered within limitMs.
bool freshClientServed(uint16_t port, uint8_t tag, int limitMs = kFreshMs) {
  const auto start = HolderClock::now();
  Client c(port);
  if (!c.ready()) return false;
  c.send(echoRequest(0x04, tag, 1));
  const bool answered = c.waitFrames(1, limitMs) && c.frames()[0].hex == hex(echoRequest(0x04, tag, 1));
  std::printf("a fresh client's first echo: %s after %ld ms\n", answered ? "answered" : "not answered", msSince(start));
  return answered;
}

// Connections the listeners of this namespace have accepted so far, by the kernel's count.
size_t passiveOpens() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "PassiveOpens") return std::stoul(value);
  }
  return 0;
}

// The holder under `limit`, or the test fails with the reason this process cannot give
// it one.
void needDescriptors(rlim_t limit) {
  rlimit have{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &have), 0);
  ASSERT_GE(have.rlim_max, limit) << "the holder needs a descriptor limit of " << limit
                                  << ", above this process's hard limit (ulimit -Hn)";
}

// The test's crowd starts by command ("keep N K MS", "idle N"), and the frontend has at
// least 800 of it.
void crowdArrives(CrowdPeer& crowd, const std::string& command) {
  ASSERT_TRUE(crowd.ready());
  ASSERT_TRUE(crowd.command(command, command.rfind("keep", 0) == 0 ? "KEEPING" : "IDLE"));
  ASSERT_GE(crowd.reach(800), 800u) << "the crowd never connected";
}

// With room under the cap, thousands of idle connections are all served: no churn, a
// bounded memory each, and fresh clients get in.
TEST(ServerCap, FiveThousandIdleConnectionsCostTheirMemoryAndNoMore) {
  NETTEST_ENTER_PRIVATE_NETWORK(false);
  constexpr int kIdle = 5000;
  needDescriptors(16384);
  Holder holder(16384);
  ASSERT_NE(holder.port(), 0) << holder.errors();
  ASSERT_TRUE(holder.reads());
  ASSERT_TRUE(freshClientServed(holder.port(), 0x40));
  const long before = residentKB(holder.pid());
  CrowdPeer crowd(holder.port());
  ASSERT_TRUE(crowd.ready());
  ASSERT_TRUE(crowd.command("idle " + std::to_string(kIdle), "IDLE"));
  ASSERT_GE(crowd.reach(kIdle), static_cast<size_t>(kIdle)) << "the holder did not keep them all";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long each = (residentKB(holder.pid()) - before) * 1024 / kIdle;
  const double share = cpuShare(holder.pid(), 5);
  std::printf("%d idle connections at a descriptor limit of 16384: %ld bytes of resident memory each, %.1f %% of a "
              "core\n", kIdle, each, share * 100);
  RecordProperty("bytes_per_idle_connection", static_cast<int>(each));
  RecordProperty("cpu_percent", static_cast<int>(share * 100));
  EXPECT_GE(established(holder.port()), static_cast<size_t>(kIdle)) << "connections were ended";
  if (kHolderFigures) {
    EXPECT_LE(each, kIdleConnectionKB * 1024);
    EXPECT_LE(share, kMostCpuShare);
  }
  for (uint8_t tag = 0x41; tag < 0x44; tag++) EXPECT_TRUE(freshClientServed(holder.port(), tag)) << int(tag);
  EXPECT_TRUE(holder.reads());
  EXPECT_EQ(holder.quit(), 0);
}

// At a limit of 1,024, 1,100 clients that each keep asking two echoes at a time, the
// next 5 s after each answer: more than the cap, and every one of them is being served
// (holds a request, or was answered within the served pause). A client that was served
// before they came is kept through its pauses (0.5 to 5 s) and gets every answer, the
// holder's own reads go on, and the part of the crowd that cannot get in costs the
// holder next to nothing. What serving costs depends on the machine, so the bound is
// measured in the same run: 900 of those clients first, under the cap, give the
// holder's CPU per answer; with the other 200 waiting past the cap, each answer may
// cost at most half as much again (before the cap the holder spun at 98 % of a core).
// The 1,100 stay near 1 s of CPU in 10 s on this project's machines; the test prints it.
// (Clients that ask without a pause keep the holder busy serving them: that is work,
// not churn; Crowd.BusyClientsLeaveRoomForFreshAndPacedOnes has them.)
TEST(ServerCap, BesideBusyClientsPastTheCapThoseServedGoOn) {
  NETTEST_ENTER_PRIVATE_NETWORK(false);
  Holder holder(1024);
  ASSERT_NE(holder.port(), 0) << holder.errors();
  Client paced(holder.port());
  ASSERT_TRUE(paced.ready());
  unsigned asked = 0;
  auto ask = [&] {
    const std::vector<uint8_t> request = echoRequest(0x04, 0x50, asked++);
    const size_t before = paced.frames().size();
    paced.send(request);
    return paced.waitFrames(before + 1, kFreshMs) && paced.frames()[before].hex == hex(request);
  };
  ASSERT_TRUE(ask());
  CrowdPeer crowd(holder.port());
  // The CPU one answer to the crowd costs the holder over a span, with what the crowd
  // was answered then.
  struct Span {
    double cpu;
    long answers;
    HolderClock::time_point start;
  };
  auto open = [&] { return Span{cpuSeconds(holder.pid()), crowd.answered(), HolderClock::now()}; };
  auto perAnswer = [&](const Span& from, long* answers) {
    const Span to = open();
    *answers = to.answers - from.answers;
    return *answers > 0 ? (to.cpu - from.cpu) / static_cast<double>(*answers) : 1.0;
  };
  ASSERT_NO_FATAL_FAILURE(crowdArrives(crowd, "keep 900 2 5000"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long underAnswers = 0;
  const Span under = open();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double underEach = perAnswer(under, &underAnswers);
  ASSERT_TRUE(crowd.command("keep 200 2 5000", "KEEPING"));
  const Span past = open();
  unsigned answered = 0;
  const std::vector<int> pauses = {500, 5000, 2000, 1000, 3000};
  for (int pause : pauses) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    answered += ask();
  }
  const long ms = msSince(past.start);
  const double cpuPast = cpuSeconds(holder.pid()) - past.cpu;
  long pastAnswers = 0;
  const double pastEach = perAnswer(past, &pastAnswers);
  const double share = cpuPast * 1000.0 / static_cast<double>(ms);
  std::printf("900 clients asking two echoes every 5 s at a descriptor limit of 1024: %ld answers, %.0f us of the "
              "holder's CPU each\nwith 200 more past the cap: the paced client got %u of %zu answers; the crowd %ld "
              "answers, %.0f us each (%.2fx); the holder used %.1f %% of a core\n",
              underAnswers, underEach * 1e6, answered, pauses.size(), pastAnswers, pastEach * 1e6,
              pastEach / underEach, share * 100);
  RecordProperty("cpu_percent", static_cast<int>(share * 100));
  EXPECT_EQ(answered, pauses.size());
  EXPECT_GT(underAnswers, 0) << "the crowd under the cap was never answered";
  EXPECT_GT(pastAnswers, 0) << "the crowd past the cap was never answered";
  if (kHolderFigures) {
    EXPECT_LE(pastEach, underEach * 1.5) << "the clients past the cap cost the holder more than their share";
  }
  for (int read = 0; read < 3; read++) EXPECT_TRUE(holder.reads()) << "the holder's own read " << read;
  EXPECT_EQ(holder.quit(), 0);
}

// At a limit of 1,024, 900 clients that each keep asking two echoes at a time: fewer
// than the descriptors leave room for, though more than the places kept for served
// connections while some may give way. None of them may, and there is room: the places
// kept for newcomers are theirs then, so each of three fresh clients gets in and is
// answered within 3 s, and the holder's reads go on.
TEST(ServerCap, BusyClientsUnderTheCapLeaveTheRestOfItToFreshOnes) {
  NETTEST_ENTER_PRIVATE_NETWORK(false);
  Holder holder(1024);
  ASSERT_NE(holder.port(), 0) << holder.errors();
  CrowdPeer crowd(holder.port());
  ASSERT_NO_FATAL_FAILURE(crowdArrives(crowd, "keep 900 2 5000"));
  // Past the first seconds of the crowd's arrival: its last clients are in.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (uint8_t tag = 0x44; tag < 0x47; tag++) EXPECT_TRUE(freshClientServed(holder.port(), tag, 3000)) << int(tag);
  for (int read = 0; read < 3; read++) EXPECT_TRUE(holder.reads()) << "the holder's own read " << read;
  EXPECT_EQ(holder.quit(), 0);
}

// At a limit of 1,024, 1,100 idle connections: more than the cap, and the part that
// cannot get in comes back by itself every 100 ms once ended. It costs the holder at
// most 1 s of CPU in 10 s, the holder's own reads go on, and each of three fresh
// clients is answered within 5 s.
TEST(ServerCap, AnIdleCrowdPastTheCapCostsLittleAndFreshClientsGetIn) {
  NETTEST_ENTER_PRIVATE_NETWORK(false);
  Holder holder(1024);
  ASSERT_NE(holder.port(), 0) << holder.errors();
  ASSERT_TRUE(holder.reads());
  // The holder alone, for what each connection costs beyond it.
  const double alone = cpuShare(holder.pid(), 2);
  CrowdPeer crowd(holder.port());
  ASSERT_NO_FATAL_FAILURE(crowdArrives(crowd, "idle 1100"));
  // Past the first seconds of the crowd's arrival.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t acceptedBefore = passiveOpens();
  const double share = cpuShare(holder.pid(), 10);
  const size_t accepted = passiveOpens() - acceptedBefore;
  const double eachUs = accepted > 0 ? (share - alone) * 10e6 / static_cast<double>(accepted) : 0;
  std::printf("1,100 idle connections at a descriptor limit of 1024: the holder used %.1f %% of a core (%.1f %% "
              "alone), accepted %zu connections in 10 s, %.0f us each\n", share * 100, alone * 100, accepted, eachUs);
  RecordProperty("cpu_percent", static_cast<int>(share * 100));
  RecordProperty("accepted_in_10s", static_cast<int>(accepted));
  if (kHolderFigures) {
    EXPECT_LE(share, kMostCpuShare);
  }
  for (int read = 0; read < 3; read++) EXPECT_TRUE(holder.reads()) << "the holder's own read " << read;
  for (uint8_t tag = 0x60; tag < 0x63; tag++) EXPECT_TRUE(freshClientServed(holder.port(), tag)) << int(tag);
  EXPECT_EQ(holder.quit(), 0);
}

// At a limit of 1,024, a fresh client waits in the line beside 1,100 clients that each
// keep asking (none of them may give way); once they have all gone, it is answered
// within 3 s, though the requests the crowd left in the line are still there.
TEST(ServerCap, WhenTheCrowdLeavesTheLineIsLetInAtOnce) {
  NETTEST_ENTER_PRIVATE_NETWORK(false);
  Holder holder(1024);
  ASSERT_NE(holder.port(), 0) << holder.errors();
  CrowdPeer crowd(holder.port());
  ASSERT_NO_FATAL_FAILURE(crowdArrives(crowd, "keep 1100 2 5000"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Client waiting(holder.port());
  ASSERT_TRUE(waiting.ready());
  const std::vector<uint8_t> request = echoRequest(0x04, 0x70, 1);
  waiting.send(request);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const bool servedBeside = !waiting.frames().empty();
  ASSERT_TRUE(crowd.command("leave", "LEFT"));
  const auto left = HolderClock::now();
  const bool answered = waiting.waitFrames(1, 3000);
  std::printf("a client that %s beside the crowd: %s %ld ms after the crowd left\n",
              servedBeside ? "was served" : "waited in the line", answered ? "answered" : "not answered", msSince(left));
  ASSERT_TRUE(answered);
  EXPECT_EQ(waiting.frames()[0].hex, hex(request));
  EXPECT_TRUE(holder.reads());
  EXPECT_EQ(holder.quit(), 0);
}

// A socket of another process of the same user, on the frontend's port, whose steering
// program sends every new connection request to itself (the third socket of the port).
int foreignSteering(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 2)};
  const sock_fprog program = {1, code};
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 16) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A steering program of another process on the frontend's port does not stay in force:
// whether that process closes its socket at once or keeps it (past one of the server's
// turns), three fresh clients that connect then are each answered within 5 s.
TEST(ServerCap, AForeignSteeringProgramIsOverruled) {
  NETTEST_ENTER_PRIVATE_NETWORK(false);
  Holder holder;
  ASSERT_NE(holder.port(), 0) << holder.errors();
  ASSERT_TRUE(holder.reads());
  for (const bool kept : {false, true}) {
    const int foreign = foreignSteering(holder.port());
    ASSERT_GE(foreign, 0) << "no steering program could be attached: " << std::strerror(errno);
    if (kept) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    } else {
      close(foreign);
    }
    std::vector<std::future<bool>> fresh;
    for (uint8_t tag = 0; tag < 3; tag++)
      fresh.push_back(std::async(std::launch::async, [&, tag] {
        return freshClientServed(holder.port(), static_cast<uint8_t>(0x78 + tag), kFreshMs);
      }));
    for (std::future<bool>& answered : fresh) EXPECT_TRUE(answered.get()) << (kept ? "kept" : "closed");
    if (kept) close(foreign);
  }
  EXPECT_TRUE(holder.reads());
  EXPECT_EQ(holder.quit(), 0);
}

}  // namespace
}  // namespace lstest
