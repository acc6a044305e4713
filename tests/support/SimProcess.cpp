#include "tests/support/SimProcess.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace testsupport {

SimProcess::~SimProcess() { stop(2000); }

bool SimProcess::start(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<BackgroundProcess>(argv);
  unsigned port = 0;
  // "tcp 127.0.0.1 <port>" comes before "ready".
  if (!process_->running() || !process_->waitFor("ready", 1, timeoutMs) ||
      std::sscanf(process_->first("tcp", 0).c_str(), "127.0.0.1 %u", &port) != 1) {
    std::string said;
    for (const std::string& line : process_->lines()) said += line + "\n";
    error_ = program + " did not come up: " + said + process_->errors();
    // stop resets process_, so later signal, waitFor and linesWith calls answer false or empty.
    stop(1000);
    return false;
  }
  port_ = static_cast<int>(port);
  return true;
}

bool SimProcess::stop(int timeoutMs) {
  if (!process_) return true;
  const bool clean = process_->stop(timeoutMs);
  process_.reset();
  return clean;
}

bool SimProcess::signal(int number) { return process_ && process_->signal(number); }

bool SimProcess::waitFor(const std::string& prefix, size_t count, int timeoutMs) const {
  return process_ && process_->waitFor(prefix, count, timeoutMs);
}

std::vector<std::string> SimProcess::linesWith(const std::string& prefix) const {
  return process_ ? process_->linesWith(prefix) : std::vector<std::string>{};
}

long statValue(const std::string& statsPath, const std::string& key) {
  std::ifstream in(statsPath);
  std::string line;
  while (std::getline(in, line)) {
    // Matching "key=" keeps "port" from matching "portal=5". Base 0 reads "0x10" as 16.
    if (line.compare(0, key.size() + 1, key + "=") == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 0);
  }
  // A stats file that is missing or unreadable also gives -1.
  return -1;
}

}  // namespace testsupport
