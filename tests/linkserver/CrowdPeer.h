#pragma once
// The crowd (peers/crowd_client.py, many DEALERs in one Python process) on a frontend
// for the length of a test, and the wait until the frontend has enough of it.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/linkserver/ServerFixture.h"

namespace lstest {

class CrowdPeer {
 public:
  explicit CrowdPeer(uint16_t port)
      : port_(port), peer_(testsupport::BackgroundProcess::python(
                         peerScript("crowd_client.py"), {"--connect", "tcp://127.0.0.1:" + std::to_string(port)})) {
    ready_ = peer_->waitFor("READY");
  }
  ~CrowdPeer() {
    peer_->send("leave");
    peer_->first("LEFT", 30000);
  }
  CrowdPeer(const CrowdPeer&) = delete;
  CrowdPeer& operator=(const CrowdPeer&) = delete;

  bool ready() const { return ready_; }
  // Sends a command and waits for its answer line (the answer's first word).
  bool command(const std::string& line, const std::string& answer) {
    peer_->send(line);
    return peer_->waitFor(answer, ++answers_[answer], 60000);
  }
  // The answers the crowd's kept clients have taken so far, or -1 when it does not say.
  long answered() {
    peer_->send("answered");
    const size_t n = ++answers_["ANSWERED"];
    if (!peer_->waitFor("ANSWERED", n, 10000)) return -1;
    const std::vector<std::string> said = peer_->linesWith("ANSWERED");
    return said.size() < n ? -1 : std::stol(said[n - 1]);
  }
  // Waits until the frontend has at least least connections established, and returns
  // the count that look saw (fewer at the deadline). Past the cap connections give way
  // and come back, so the count swings from one look to the next: the look that saw
  // enough is the one that counts.
  size_t reach(size_t least, int timeoutMs = 60000) const {
    const auto start = std::chrono::steady_clock::now();
    size_t seen = 0;
    while ((seen = established(port_)) < least &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return seen;
  }

 private:
  uint16_t port_;
  std::unique_ptr<testsupport::BackgroundProcess> peer_;
  std::map<std::string, size_t> answers_;
  bool ready_ = false;
};

}  // namespace lstest
