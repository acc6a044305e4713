#include "tests/sim/sdp/SdpSerialPty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace sdpsim {

namespace {

const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

std::chrono::steady_clock::duration wireTime(size_t bytes, uint32_t baud) {
  return std::chrono::nanoseconds(static_cast<int64_t>(bytes) * 10 * 1000000000LL / baud);
}

// The ROM's receive FIFO: it sees the line this many bytes at a time.
constexpr size_t kFifoBytes = 16;
// How far ahead of the wire the simulator takes the host's bytes from the pty.
constexpr std::chrono::milliseconds kReadAhead(40);

}  // namespace

SerialPty::SerialPty(Rom& rom, uint32_t baud, std::vector<uint8_t> banner)
    : rom_(rom), baud_(baud), banner_(std::move(banner)) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error(std::string("sdpsim: pty: ") + std::strerror(errno));
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("sdpsim: ptsname");
  path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error(std::string("sdpsim: open ") + name + ": " + std::strerror(errno));
  termios t{};
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("sdpsim: pipe");
  thread_ = std::thread([this] { run(); });
}

SerialPty::~SerialPty() {
  stopping_ = true;
  const char b = 'x';
  if (write(wake_[1], &b, 1) < 0) {
  }
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  close(slave_);
  close(master_);
}

void SerialPty::run() {
  uint8_t buffer[4096];
  // The last moment the line was seen empty: bytes read later arrived after it, so
  // their time on the wire runs from then at the earliest. Bytes that waited in the pty
  // follow the ones before them without a gap.
  auto idleSince = Clock::now();
  while (!stopping_) {
    writeDue();
    const Clock::time_point now = Clock::now();
    // A UART takes the line as it comes: the ROM reads only a little ahead of the wire,
    // so the host's queue fills as it would on a real line.
    const bool mayRead = baud_ == 0 || inClock_ <= now + kReadAhead / 2;
    std::optional<Clock::time_point> wakeAt;
    if (!outbox_.empty()) wakeAt = outbox_.front().at;
    if (!mayRead && (!wakeAt || inClock_ - kReadAhead / 2 < *wakeAt)) wakeAt = inClock_ - kReadAhead / 2;
    pollfd p[2] = {{master_, static_cast<short>(mayRead ? POLLIN : 0), 0}, {wake_[0], POLLIN, 0}};
    int ready = poll(p, 2, 0);
    if (ready == 0) {
      if (mayRead) idleSince = Clock::now();
      timespec wait{1, 0};
      if (wakeAt) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*wakeAt - Clock::now()).count();
        wait = left <= 0 ? timespec{0, 0} : timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      }
      ready = ppoll(p, 2, &wait, nullptr);
      if (ready > 0 && (p[0].revents & POLLIN) != 0) idleSince = Clock::now();
    }
    if (ready < 0 && errno != EINTR) break;
    if (p[1].revents != 0 || stopping_) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    // As much as reaches the ROM within the read-ahead, in steps of its FIFO.
    size_t room = sizeof buffer;
    if (baud_ != 0) {
      const Clock::time_point from = std::max(inClock_, idleSince);
      const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() + kReadAhead - from).count();
      const int64_t fits = ahead > 0 ? ahead * baud_ / 10 / 1000000000LL : 0;
      room = std::min(sizeof buffer, std::max(kFifoBytes, static_cast<size_t>(fits)));
    }
    const ssize_t n = read(master_, buffer, room);
    if (n <= 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.insert(received_.end(), buffer, buffer + n);
    }
    arrived_.notify_all();
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      // The ROM sees the line a FIFO at a time, each when its last byte has arrived.
      const size_t step = baud_ != 0 ? std::min(kFifoBytes, static_cast<size_t>(n) - at) : static_cast<size_t>(n);
      Clock::time_point arrival = Clock::now();
      if (baud_ != 0) arrival = inClock_ = std::max(inClock_, idleSince) + wireTime(step, baud_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lastByteAt_ = arrival;
      }
      take(buffer + at, step, arrival);
      at += step;
    }
  }
}

void SerialPty::take(const uint8_t* bytes, size_t length, Clock::time_point at) {
  while (length > 0) {
    std::vector<Answer> answers;
    const size_t expected = rom_.dataExpected();
    if (expected > 0) {
      const size_t n = length < expected ? length : expected;
      rom_.data(bytes, n, answers);
      bytes += n;
      length -= n;
    } else {
      frame_.push_back(*bytes++);
      length--;
      if (frame_.size() == sizeof kAssociation && std::memcmp(frame_.data(), kAssociation, 4) == 0) {
        associations_++;
        frame_.clear();
        answers.push_back({Answer::Data, std::vector<uint8_t>(kAssociation, kAssociation + 4)});
      } else if (frame_.size() == kFrameBytes) {
        rom_.command(frame_.data(), answers);
        frame_.clear();
        if (!bannerSent_ && !banner_.empty() && rom_.jumped()) {
          bannerSent_ = true;
          answers.push_back({Answer::Data, banner_});
        }
      }
    }
    answer(answers, at);
  }
}

void SerialPty::answer(const std::vector<Answer>& answers, Clock::time_point at) {
  if (!answers.empty()) at += std::chrono::milliseconds(answerDelayMs_.exchange(0));
  for (const Answer& a : answers) {
    Clock::time_point due = at;
    if (baud_ != 0) due = outClock_ = std::max(outClock_, at) + wireTime(a.bytes.size(), baud_);
    outbox_.push_back(Scheduled{due, a.bytes});
  }
  writeDue();
}

void SerialPty::writeDue() {
  while (!outbox_.empty() && outbox_.front().at <= Clock::now()) {
    const std::vector<uint8_t>& bytes = outbox_.front().bytes;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    }
    outbox_.pop_front();
  }
}

std::vector<uint8_t> SerialPty::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<uint8_t> SerialPty::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

bool SerialPty::waitForReceived(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= count; });
}

std::chrono::steady_clock::time_point SerialPty::lastByteAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastByteAt_;
}

}  // namespace sdpsim
