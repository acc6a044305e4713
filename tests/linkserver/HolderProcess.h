#pragma once
// server_holder (a Module with the default configuration on a simulated module of its
// own) as the tests of what crowds cost see it: started under a descriptor limit of
// the test's choosing, its frontend's port, its resident memory and CPU time from /proc,
// and the reads of its own module through its server.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BackgroundProcess.h"

namespace lstest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' holder is many times slower, and their allocators keep freed memory
// in quarantine: the figures (memory, CPU) are checked in the plain build only.
constexpr bool kHolderFigures = false;
#else
constexpr bool kHolderFigures = true;
#endif

using HolderClock = std::chrono::steady_clock;

inline long msSince(HolderClock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(HolderClock::now() - start).count());
}

// Resident memory of a process, in kB.
inline long residentKB(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline long residentMB(pid_t pid) { return residentKB(pid) / 1024; }

// CPU time (user and system) a process has used, in seconds.
inline double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is field 3, utime 14.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) user = std::stoul(field);
    if (i == 15) system = std::stoul(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Holder {
 public:
  // descriptors: the holder's descriptor limit (soft and hard, "ulimit -n"); 0 leaves the
  // test's own.
  explicit Holder(int descriptors = 0)
      : process_(descriptors > 0 ? std::vector<std::string>{"/bin/sh", "-c",
                                                            "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\"",
                                                            SERVER_HOLDER}
                                 : std::vector<std::string>{SERVER_HOLDER}) {
    const std::string frontend = process_.first("PORT", 20000);
    if (!frontend.empty()) port_ = static_cast<uint16_t>(std::stoi(frontend));
  }
  // 0 when the holder did not come up (errors() says why).
  uint16_t port() const { return port_; }
  std::string errors() const { return process_.errors() + process_.first("FAILED", 0); }
  pid_t pid() const { return process_.pid(); }
  bool running() const { return process_.running(); }
  // One read of the model through the holder's own client link, answered within 5 s.
  bool reads() {
    const size_t answered = process_.linesWith("MODEL").size();
    process_.send("model");
    return process_.waitFor("MODEL", answered + 1, 5000) && process_.linesWith("MODEL").back() == "19";
  }
  // Ends it by its own quit; its exit status.
  int quit() {
    process_.send("quit");
    int status = -1;
    process_.waitExit(20000, &status);
    return status;
  }
  testsupport::BackgroundProcess& process() { return process_; }

 private:
  testsupport::BackgroundProcess process_;
  uint16_t port_ = 0;
};

// The share of one core the process used over the next seconds.
inline double cpuShare(pid_t pid, double seconds) {
  const double before = cpuSeconds(pid);
  const auto start = HolderClock::now();
  while (msSince(start) < static_cast<long>(seconds * 1000)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return (cpuSeconds(pid) - before) * 1000.0 / static_cast<double>(msSince(start));
}

}  // namespace lstest
