// What the library's use of CZMQ does to the whole process: signals keep their usual
// effect, an interrupt is handed on once, and a program may return from main with the
// library's ZeroMQ users alive. Each case runs in a child process.
#include <gtest/gtest.h>

#include <czmq.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/transport/aZSys.h"
#include "common/transport/zSysInterruptHandler.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/linkserver/FakeLinkServer.h"
#include "tests/support/BackgroundProcess.h"

namespace {

using testsupport::BackgroundProcess;

volatile sig_atomic_t sInterrupts = 0;
void countInterrupt(int) { sInterrupts = sInterrupts + 1; }

std::unique_ptr<BackgroundProcess> child(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ZMQ_USER_CHILD};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<BackgroundProcess>(argv);
}

TEST(ZSys, InterruptIsHandedOnOnce) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction counting {};
    counting.sa_handler = countInterrupt;
    sigemptyset(&counting.sa_mask);
    aZSys_Init();
    sigaction(SIGINT, &counting, nullptr);
    zSysInterruptHandler_process();   // not interrupted: nothing happens
    if (sInterrupts != 0) _exit(10);
    zsys_interrupted = 1;             // as CZMQ's own handler would have set it
    zSysInterruptHandler_process();
    zSysInterruptHandler_process();
    _exit(sInterrupts == 1 ? 0 : 20 + sInterrupts);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ZSys, SignalsStillEndAProgramThatUsesZeroMQ) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto program = child({"signal-wait"});
    ASSERT_TRUE(program->waitFor("ready"));
    ASSERT_EQ(kill(program->pid(), sig), 0);
    int status = 0;
    ASSERT_TRUE(program->waitExit(2000, &status)) << "the signal was swallowed";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

TEST(ZSys, ReturningFromMainDuringADiscoveryExitsCleanly) {
  NETTEST_ENTER_PRIVATE_NETWORK(true);
  for (int run = 0; run < 10; run++) {
    SCOPED_TRACE(run);
    auto program = child({"discovery-exit", nettest::kFirstAddress});
    int status = 0;
    ASSERT_TRUE(program->waitExit(10000, &status));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << program->errors();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(program->errors(), "");
    EXPECT_TRUE(program->lines().empty());
  }
}

TEST(ZSys, ReturningFromMainWithAClientStreamOrLinkOpenExitsCleanly) {
  NETTEST_ENTER_PRIVATE_NETWORK(false);
  lstest::FakeLinkServer fake;
  ASSERT_TRUE(fake.ok());
  for (int run = 0; run < 40; run++) {
    SCOPED_TRACE(run);
    auto program = child({run % 2 == 0 ? "link-exit" : "stream-exit", std::to_string(fake.port())});
    int status = 0;
    ASSERT_TRUE(program->waitExit(10000, &status));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << program->errors();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(program->errors(), "");
    EXPECT_TRUE(program->lines().empty());
  }
}

// CZMQ's actor threads are detached, and zactor_destroy returns at the actor's last
// signal, before its thread has closed its end of the actor's pipe. On a busy machine a
// program that ended then (right after a discovery, or through the exit handler's stops)
// met CZMQ's exit handler, which waits only 200 ms before it closes such a socket under
// the thread: "dangling 'PAIR' socket", then an abort in libzmq. Here each actor thread
// of the child is held 800 ms at that point (ActorEndHold.cpp; a stop waits up to 2 s),
// on each of the library's roads to an actor's end: a beacon discovery (CZMQ's beacon),
// a client stream's broker stopped at exit, and a link server (broker, sync-command
// actor, multicast responder) with its client link stopped at exit.
TEST(ZSys, ActorThreadsSlowToEndStillLeaveACleanExit) {
  NETTEST_ENTER_PRIVATE_NETWORK(true);
  lstest::FakeLinkServer fake;
  ASSERT_TRUE(fake.ok());
  const struct {
    const char* what;
    std::vector<std::string> argv;
    size_t held;   // actor threads the program ends, at least
  } cases[] = {
      {"a beacon discovery that has ended", {ZMQ_USER_CHILD, "discovery-done", nettest::kFirstAddress}, 1},
      {"a client stream alive at exit", {ZMQ_USER_CHILD, "stream-exit", std::to_string(fake.port())}, 1},
      {"a link server alive at exit", {SERVER_HOLDER, "--exit-live"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"/usr/bin/env", "UPDATER_TEST_HOLD_ACTOR_END_MS=800"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    BackgroundProcess program(argv);
    int status = 0;
    ASSERT_TRUE(program.waitExit(20000, &status));
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << program.errors();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The hold took place: each held thread says so once it goes on (a thread still held
    // when the process ends never does). The output is whole once the exit was seen.
    EXPECT_GE(program.linesWith("HELD").size(), c.held);
    // CZMQ writes its complaint on standard output.
    std::string output;
    for (const std::string& line : program.lines()) output += line + "\n";
    EXPECT_EQ(output.find("dangling"), std::string::npos) << output;
    EXPECT_EQ(program.errors().find("dangling"), std::string::npos) << program.errors();
  }
}

TEST(ZSys, SignalsEndAProgramHoldingAClientLink) {
  NETTEST_ENTER_PRIVATE_NETWORK(false);
  lstest::FakeLinkServer fake;
  ASSERT_TRUE(fake.ok());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto program = child({"link-wait", std::to_string(fake.port())});
    ASSERT_TRUE(program->waitFor("ready"));
    ASSERT_EQ(kill(program->pid(), sig), 0);
    int status = 0;
    ASSERT_TRUE(program->waitExit(2000, &status)) << "the signal was swallowed";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

}  // namespace
