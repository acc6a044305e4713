// devsim_fw: a simulated module that can be updated, as a separate process, for the
// end-to-end tests, the demo and the benchmark. It serves the module on 127.0.0.1,
// optionally answers TCP/IP discovery, and writes its flash and counters into the dump
// directory on SIGUSR1 and when it ends (SIGINT, SIGTERM).
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "tests/discovery/SimDiscoveryResponder.h"
#include "tests/sim/upgrade/UpgradeSim.h"

namespace {

// Prints option help to stderr. main() calls it on any bad argument before exiting with status 2.
void usage() {
  std::fprintf(stderr,
               "usage: devsim_fw [options]\n"
               "  --tcp PORT            listen on 127.0.0.1:PORT (default 0: a free port)\n"
               "  --serial HEX --address N --model N --version HEX --build N --features HEX\n"
               "  --discovery IPV4      answer TCP/IP discovery heard on that interface (repeatable)\n"
               "  --advertise-port N    name this TCP port in discovery replies instead of the real one\n"
               "  --accept POLICY       replace (default), one-host (busy with the first host: later\n"
               "                        connections are accepted and closed) or none (all closed)\n"
               "  --behind ADDR:SERIAL[:MODEL]  a module behind this one (router mode; repeatable)\n"
               "  --block-size N        block size named to PREPARE (default 256)\n"
               "  --uei                 accept firmware pieces as UEI byte sequences\n"
               "  --load-leave MS       after LOAD leave the link for MS, acknowledge on return\n"
               "  --reboot-leave MS     after REBOOT leave the link for MS (default 1500; -1 keeps it)\n"
               "  --on-reboot ACTION    restart (default: back running what the flash holds), loader\n"
               "                        (back in its loader), close or reset (only the connection\n"
               "                        ends; the loader runs on)\n"
               "  --reboot-late MS      act on a REBOOT MS after it came (-1: never); a connection\n"
               "                        that replaces the one it came on meanwhile makes the module\n"
               "                        forget it\n"
               "  --never-return        once gone, never listen again\n"
               "  --away ACTION         while gone (restarting), refuse connection requests (refuse,\n"
               "                        default: the port is closed) or drop them unanswered (silent:\n"
               "                        its network is down); discovery goes unanswered either way\n"
               "  --return-port N       back from a REBOOT, listen on port N (and name it to discovery)\n"
               "  --loader-build WHAT   what a running loader answers to the build query: zero\n"
               "                        (default) or last (the build the module last ran)\n"
               "  --second-load WHAT    a LOAD while the loader runs already: answer (default) or\n"
               "                        ignore (not answered; the loader goes on taking firmware)\n"
               "  --wrong-count N --wrong-sum N --bad-prepare N --bad-write N --bad-sum N\n"
               "                        spoil that many replies (-1: all)\n"
               "  --fail-piece HEX      every SUM of the firmware piece at that address is wrong\n"
               "  --taken-over OPT:N[:reset]  once the Nth request of option OPT is answered, another\n"
               "                        host takes the module (closing the served connection, or\n"
               "                        resetting it) and writes a piece of zeros at the first\n"
               "                        loader (or firmware) address\n"
               "  --taken-over-system N as --taken-over, once the Nth request to the module's system\n"
               "                        entity (command 3) is answered: while a host validates\n"
               "  --silent OPT:N        swallow N requests of option OPT (-1: all)\n"
               "  --short OPT:N         cut N replies of option OPT to their first bytes\n"
               "  --dump DIR            write SERIAL.flash, SERIAL.loader, SERIAL.stats there, and\n"
               "                        SERIAL.rebootN.flash: the flash at the Nth REBOOT\n"
               "  --trace               also write SERIAL.packets (every packet received, timed)\n"
               "Prints \"tcp 127.0.0.1 <port>\", then \"ready\"; then \"load <session>\" for every LOAD\n"
               "that starts the loader, \"reboot <session>\" for every REBOOT that reaches the module,\n"
               "\"away <port> <ms>\" when it leaves its link and \"back <port> <ms>\" when it listens\n"
               "again (ms: the monotonic clock).\n");
}

// strtoll with base 0 accepts decimal, "0x" hex and leading-zero octal: "0x10" gives 16, while
// "08" fails. The number is rejected if the text is empty, has trailing characters, overflows
// (errno set) or falls outside [min, max]. With base 16, the hex options also accept a "0x"
// prefix.
bool number(const char* text, long long min, long long max, long long& out, int base = 0) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text, &end, base);
  return text[0] != '\0' && *end == '\0' && errno == 0 && out >= min && out <= max;
}

// Maps an --on-reboot word to its action and leaves action unchanged for an unknown word.
bool rebootAction(const std::string& text, devsim::upgrade::RebootAction& action) {
  using devsim::upgrade::RebootAction;
  if (text == "restart") action = RebootAction::kRestart;
  else if (text == "loader") action = RebootAction::kIntoLoader;
  else if (text == "close") action = RebootAction::kClose;
  else if (text == "reset") action = RebootAction::kReset;
  else return false;
  return true;
}

// Sets out to false for the word no and true for the word yes; any other word leaves out unchanged
// and returns false.
bool choice(const std::string& text, const char* no, const char* yes, bool& out) {
  if (text == no) out = false;
  else if (text == yes) out = true;
  else return false;
  return true;
}

// Parses "OPT:N" with OPT in 0..255 and N in -1..1000000, so "6:-1" gives 6 and -1. Text without a
// colon, or with a second colon after N, fails.
bool pair(const char* text, long long& first, long long& second) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  const std::string head(text, colon);
  return number(head.c_str(), 0, 255, first) && number(colon + 1, -1, 1000000, second);
}

}  // namespace

int main(int argc, char** argv) {
  devsim::upgrade::SimOptions options;
  // This is the default; --version overrides it.
  options.module.version = 0x2C000003;   // 2.12.3 in the packed form of the family
  std::vector<uint32_t> discovery;
  std::string dumpDir;
  long long advertisedPort = -1;
  devsim::upgrade::Faults& f = options.upgrade.faults;
  // Flags without a value use continue. Every other option consumes the next argument through the
  // i++ at the end of the loop.
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    // value is null for a final argument, so an option that needs a value fails there.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    long long v = 0, w = 0;
    bool good = true;
    if (arg == "--uei") {
      options.upgrade.acceptUeiData = true;
      continue;
    }
    if (arg == "--trace") {
      options.trace = true;
      continue;
    }
    if (arg == "--never-return") {
      options.neverReturn = true;
      continue;
    }
    // When the name matches but the number fails, the condition is false and the chain falls
    // through to the final else. That else also sets good to false, so the result is the same.
    if (value == nullptr) good = false;
    else if (arg == "--tcp" && (good = number(value, 0, 65535, v))) options.tcpPort = static_cast<uint16_t>(v);
    else if (arg == "--serial" && (good = number(value, 1, 0xFFFFFFFFll, v, 16))) options.module.serial = static_cast<uint32_t>(v);
    else if (arg == "--address" && (good = number(value, 0, 255, v))) options.module.address = static_cast<uint8_t>(v);
    else if (arg == "--model" && (good = number(value, 0, 255, v))) options.module.model = static_cast<uint8_t>(v);
    else if (arg == "--version" && (good = number(value, 0, 0xFFFFFFFFll, v, 16))) options.module.version = static_cast<uint32_t>(v);
    else if (arg == "--build" && (good = number(value, 0, 0xFFFFFFFFll, v))) options.module.build = static_cast<uint32_t>(v);
    else if (arg == "--features" && (good = number(value, 0, 0xFFFFFFFFll, v, 16))) options.module.features = static_cast<uint32_t>(v);
    else if (arg == "--advertise-port" && (good = number(value, 0, 65535, v))) advertisedPort = v;
    else if (arg == "--block-size" && (good = number(value, 0, 65535, v))) options.upgrade.blockSize = static_cast<uint16_t>(v);
    else if (arg == "--load-leave" && (good = number(value, 0, 600000, v))) options.loadLeaveMs = static_cast<int>(v);
    else if (arg == "--reboot-leave" && (good = number(value, -1, 600000, v))) options.rebootLeaveMs = static_cast<int>(v);
    else if (arg == "--reboot-late" && (good = number(value, -1, 600000, v))) options.upgrade.rebootLateMs = static_cast<int>(v);
    else if (arg == "--on-reboot") good = rebootAction(value, options.upgrade.rebootAction);
    else if (arg == "--away") good = choice(value, "refuse", "silent", options.awaySilent);
    else if (arg == "--return-port" && (good = number(value, 1, 65535, v))) options.returnPort = static_cast<uint16_t>(v);
    else if (arg == "--second-load") good = choice(value, "answer", "ignore", options.upgrade.loaderIgnoresLoad);
    else if (arg == "--loader-build") {
      // Only "last" selects the last-run build; "zero" or a bad word gives kZero, and a bad word
      // also fails.
      bool last = false;
      good = choice(value, "zero", "last", last);
      options.upgrade.loaderBuild = last ? devsim::upgrade::LoaderBuild::kLastRun : devsim::upgrade::LoaderBuild::kZero;
    }
    else if (arg == "--wrong-count" && (good = number(value, -1, 1000000, v))) f.wrongCount = static_cast<int>(v);
    else if (arg == "--wrong-sum" && (good = number(value, -1, 1000000, v))) f.wrongSum = static_cast<int>(v);
    else if (arg == "--bad-prepare" && (good = number(value, -1, 1000000, v))) f.badPrepare = static_cast<int>(v);
    else if (arg == "--bad-write" && (good = number(value, -1, 1000000, v))) f.badWrite = static_cast<int>(v);
    else if (arg == "--bad-sum" && (good = number(value, -1, 1000000, v))) f.badSum = static_cast<int>(v);
    else if (arg == "--fail-piece" && (good = number(value, 0, 0xFFFFFFFFll, v, 16))) f.failFirmwareAddress = static_cast<uint32_t>(v);
    else if (arg == "--silent" && (good = pair(value, v, w))) {
      f.silentOption = static_cast<int>(v);
      f.silent = static_cast<int>(w);
    } else if (arg == "--taken-over") {
      // The ":reset" suffix is stripped only when something comes before it: "6:2:reset" gives
      // option 6, count 2 and a reset. A count of 0 or -1 fails. The fields are assigned even on
      // failure, but the program then exits.
      std::string text = value;
      const std::string resetSuffix = ":reset";
      const bool reset = text.size() > resetSuffix.size() &&
                         text.compare(text.size() - resetSuffix.size(), resetSuffix.size(), resetSuffix) == 0;
      if (reset) text.resize(text.size() - resetSuffix.size());
      good = pair(text.c_str(), v, w) && w > 0;
      options.upgrade.takenOverOption = static_cast<int>(v);
      options.upgrade.takenOverAt = static_cast<unsigned>(w);
      options.upgrade.takenOverByReset = reset;
    } else if (arg == "--taken-over-system" && (good = number(value, 1, 1000000, v))) {
      options.takenOverAtSystemRequest = static_cast<unsigned>(v);
    } else if (arg == "--short" && (good = pair(value, v, w))) {
      f.shortOption = static_cast<int>(v);
      f.shortReply = static_cast<int>(w);
    } else if (arg == "--accept") {
      good = devsim::parseAccept(value, options.accept);
    } else if (arg == "--dump") {
      dumpDir = value;
    } else if (arg == "--discovery") {
      // inet_pton stores the address in network byte order, and the responder gets these addresses
      // as they are.
      in_addr a{};
      good = inet_pton(AF_INET, value, &a) == 1;
      discovery.push_back(a.s_addr);
    } else if (arg == "--behind") {
      // The format is "ADDR:SERIAL[:MODEL]": the address in decimal, the serial in hex, and the
      // model defaulting to the front module's. For example, "16:1A2B" gives address 16, serial
      // 0x1A2B and the front's model. The address must be even, from 2 to 254, and the serial must
      // not be zero.
      unsigned address = 0, model = options.module.model;
      unsigned long serial = 0;
      const int n = std::sscanf(value, "%u:%lx:%u", &address, &serial, &model);
      good = n >= 2 && address > 0 && address < 256 && (address % 2) == 0 && serial != 0 && model < 256;
      devsim::upgrade::BehindModule b;
      b.address = static_cast<uint8_t>(address);
      b.serial = static_cast<uint32_t>(serial);
      b.model = static_cast<uint8_t>(model);
      options.behind.push_back(b);
    } else {
      good = false;
    }
    // Any bad option prints the usage and exits with status 2.
    if (!good) {
      usage();
      return 2;
    }
    i++;
  }

  // Only sigwait sees these: block them before any thread starts.
  sigset_t signals;
  // Threads inherit the signal mask of the thread that creates them, so the simulator's threads
  // inherit this one as well.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A test may start another host the moment a REBOOT arrives, or end one once the loader runs.
  options.eventObserver = [](devsim::upgrade::Event event, uint32_t session) {
    std::printf("%s %u\n", event == devsim::upgrade::Event::LoaderStarted ? "load" : "reboot", session);
    std::fflush(stdout);
  };
  // Made once the simulator listens; its controller thread uses it when the module leaves.
  std::mutex responderMutex;
  std::unique_ptr<devsim::DiscoveryResponder> responder;
  devsim::DiscoveryIdentity identity;
  options.presenceObserver = [&](bool back, uint16_t port) {
    // Away, the module answers nothing, discovery included; back, it names where it listens.
    std::lock_guard<std::mutex> lock(responderMutex);
    if (responder) {
      // --advertise-port, when given, replaces the real port in discovery replies.
      identity.tcpPort = advertisedPort >= 0 ? static_cast<uint16_t>(advertisedPort) : port;
      // While away, the reply list is empty, so discovery goes unanswered.
      responder->setReplies(back ? std::vector<std::vector<uint8_t>>{devsim::discoveryReply(identity)}
                                 : std::vector<std::vector<uint8_t>>{});
    }
    std::printf("%s %u %llu\n", back ? "back" : "away", port, static_cast<unsigned long long>(devsim::nowMs()));
    std::fflush(stdout);
  };
  devsim::upgrade::UpgradeSim sim(options);
  if (!sim.ok()) {
    std::fprintf(stderr, "devsim_fw: cannot listen on 127.0.0.1:%u\n", options.tcpPort);
    return 1;
  }
  // A discovery responder exists only when at least one --discovery interface was given.
  if (!discovery.empty()) {
    std::lock_guard<std::mutex> lock(responderMutex);
    identity.serial = options.module.serial;
    identity.address = options.module.address;
    identity.model = options.module.model;
    identity.tcpPort = advertisedPort >= 0 ? static_cast<uint16_t>(advertisedPort) : sim.port();
    // Replies leave from 127.0.0.1: the host takes the sender's address as the module's.
    responder = std::make_unique<devsim::DiscoveryResponder>(discovery, identity, htonl(INADDR_LOOPBACK));
    // Returning here destroys the simulator, which stops its controller thread.
    if (!responder->ok()) {
      std::fprintf(stderr, "devsim_fw: cannot answer discovery on the interfaces given\n");
      return 1;
    }
  }
  // The port printed is the one read at construction; a later move to returnPort shows only in
  // "back" lines.
  std::printf("tcp 127.0.0.1 %u\nready\n", sim.port());
  std::fflush(stdout);

  // Every signal triggers a dump, and a failed dump is only logged. SIGUSR1 keeps the process
  // running, while SIGINT or SIGTERM ends the loop after its dump.
  for (;;) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (!dumpDir.empty() && !sim.dump(dumpDir)) std::fprintf(stderr, "devsim_fw: cannot write into %s\n", dumpDir.c_str());
    if (signal != SIGUSR1) break;
  }
  // Leaving main destroys the simulator before the responder, because the responder was declared
  // first. The simulator's destructor joins the controller and closes the front end.
  return 0;
}
