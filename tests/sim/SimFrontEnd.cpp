/*
 * Runs one thread per transport that waits in poll() on an eventfd, the listening socket and the
 * data descriptor, with a timeout taken from the device's next due event. Each round it runs
 * posted jobs, accepts or reads host bytes, then writes the device's due chunks and calls
 * afterWrites. Knob setters called from other threads go through post(), which queues a job,
 * signals the eventfd and waits a bounded time, so they change descriptors on the loop thread.
 * TcpFrontEnd serves one loopback connection at a time under an accept policy and can silence,
 * close, reset or hand over it. PtyFrontEnd turns serial frames from the pty master into packets
 * and frames the device's packets on the way out.
 */
#include "tests/sim/SimFrontEnd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

namespace devsim {

namespace {
// Cap on poll's timeout, so the loop goes round at least once a second even when the device
// reports nothing due.
constexpr uint64_t kIdlePollMs = 1000;
// How long post() waits for its job. After that the caller goes on, and the job still runs
// whenever the loop reaches it.
constexpr auto kPostTimeout = std::chrono::seconds(5);
}  // namespace

FrontEnd::FrontEnd(Device& device) : device_(device) {
  // The eventfd counter adds up every write, and a single read drains it, so any number of
  // wake-ups before the loop reads leave one readable event.
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FrontEnd::~FrontEnd() {
  // The thread must be joined before the eventfd closes, because it polls and reads that
  // descriptor.
  stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void FrontEnd::start() {
  // The wakeup is installed before the thread starts, so packets the device queues from now on
  // interrupt the poll instead of waiting out its timeout.
  device_.setWakeup([this] { wake(); });
  thread_ = std::thread([this] { run(); });
}

void FrontEnd::stop() {
  if (!thread_.joinable()) return;
  // Cleared first, so the device no longer calls into this front end while it is being torn down;
  // the wake after setting stopping_ makes the loop see the flag at once.
  device_.setWakeup(nullptr);
  stopping_ = true;
  wake();
  thread_.join();
}

void FrontEnd::wake() {
  const uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is only full when a wake-up is already pending.
  }
}

void FrontEnd::post(std::function<void()> fn) {
  // With no thread running, before start or after stop, the job runs on the caller's thread.
  if (!thread_.joinable()) {
    fn();
    return;
  }
  // The promise is shared with the job, so a job that runs after the wait timed out still has a
  // live promise to set.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    posted_.push_back([fn, done] {
      fn();
      done->set_value();
    });
  }
  wake();
  // The result is ignored: after a timeout the caller returns while the job stays queued.
  f.wait_for(kPostTimeout);
}

void FrontEnd::writeAll(int fd, const uint8_t* bytes, size_t length, bool split) {
  size_t sent = 0;
  while (sent < length) {
    // In split mode each call carries one byte, so a 5-byte chunk takes five writes with pauses
    // between them.
    const size_t step = split ? 1 : length - sent;
    // send() keeps a host that went away from killing the simulator with SIGPIPE.
    ssize_t n = ::send(fd, bytes + sent, step, MSG_NOSIGNAL);
    // A pty master is not a socket, so send() fails with ENOTSOCK and the same bytes go through
    // write() instead.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes + sent, step);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 200) <= 0) return;   // the host stopped reading: give up
        continue;
      }
      // Any other error drops the rest of this chunk.
      return;
    }
    sent += static_cast<size_t>(n);
    if (split && sent < length) usleep(300);   // separate segments / reads on the host side
  }
}

void FrontEnd::run() {
  while (!stopping_) {
    pollfd fds[3];
    nfds_t count = 0;
    // The eventfd is always entry 0. The listening and data descriptors are asked for again each
    // round, so silence, reading and connection changes take effect at the next poll.
    fds[count++] = pollfd{wakeFd_, POLLIN, 0};
    const int lfd = listenFd();
    const int dfd = dataFd();
    int lIndex = -1, dIndex = -1;
    if (lfd >= 0) {
      lIndex = static_cast<int>(count);
      fds[count++] = pollfd{lfd, POLLIN, 0};
    }
    if (dfd >= 0) {
      dIndex = static_cast<int>(count);
      fds[count++] = pollfd{dfd, POLLIN, 0};
    }
    const int timeout = static_cast<int>(device_.msUntilNextEvent(kIdlePollMs));
    const int ready = poll(fds, count, timeout);
    // EINTR falls through to the writes, so an interrupted poll still sends what is due.
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (fds[0].revents) {
        uint64_t v;
        // Reading resets the eventfd counter to zero, so the next poll blocks again until a new
        // wake.
        if (read(wakeFd_, &v, sizeof v) < 0) {
          // Nothing pending after all.
        }
        std::vector<std::function<void()>> jobs;
        {
          std::lock_guard<std::mutex> lock(postMutex_);
          jobs.swap(posted_);
        }
        // Jobs run outside postMutex_, so threads posting meanwhile are not blocked while the jobs
        // execute.
        for (auto& j : jobs) j();
      }
      if (lIndex >= 0 && fds[lIndex].revents) onListenReadable();
      if (dIndex >= 0 && fds[dIndex].revents) onDataReadable();
    }
    // Due chunks are written whether poll woke for bytes, a wake-up or its timeout; afterWrites
    // comes after them, so a take-over closes only once these replies are out.
    for (const Chunk& c : device_.takeDue()) writeChunk(c);
    afterWrites();
  }
  // Jobs still queued at stop run here, so their posters are released instead of waiting out
  // kPostTimeout.
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    jobs.swap(posted_);
  }
  for (auto& j : jobs) j();
}

// ---------------------------------------------------------------- TCP

TcpFrontEnd::TcpFrontEnd(Device& device, uint16_t port, Accept policy)
    : FrontEnd(device), port_(port), accept_(policy) {
  // A failed listener leaves port_ 0, so ok() reports false and no thread is started.
  if (!openListener()) {
    port_ = 0;
    return;
  }
  start();
}

// The thread is stopped first so it no longer uses the connection or listener descriptors being
// closed.
TcpFrontEnd::~TcpFrontEnd() {
  stop();
  if (connFd_ >= 0) close(connFd_);
  if (listenFd_ >= 0) close(listenFd_);
}

bool TcpFrontEnd::openListener() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return false;
  const int one = 1;
  // Lets a fixed port be bound again while connections from an earlier listener still linger in
  // TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_.load());
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 8) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // Reads back the port the kernel picked when port_ was 0.
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // A reopened listener takes on the current silent setting.
  applySilence();
  return true;
}

void TcpFrontEnd::applySilence() {
  if (listenFd_ < 0) return;
  if (!silent_) {
    const int unused = 0;   // the kernel wants an int's room even here
    setsockopt(listenFd_, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
    return;
  }
  // One instruction: keep 0 bytes of every packet, so the kernel drops each SYN before
  // it answers it.
  static sock_filter dropAll[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  sock_fprog program{1, dropAll};
  setsockopt(listenFd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

void TcpFrontEnd::onListenReadable() {
  // The connection is accepted before the policy decides, so a turned-away request does not stay
  // queued and keep the listener readable.
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  const Accept policy = accept_.load();
  if (policy == Accept::kNone || (policy == Accept::kOneHost && connFd_ >= 0)) {
    // An orderly close before a word is said: what a module serving someone else does.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    turnedAway_++;
    return;
  }
  // Under kReplace the old connection is closed and reported disconnected before the new one is
  // reported connected.
  if (connFd_ >= 0) dropConnection(false);
  const int one = 1;
  // Small replies leave at once instead of waiting to be merged with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connFd_ = fd;
  device_.connected();
}

void TcpFrontEnd::dropConnection(bool reset) {
  if (connFd_ < 0) return;
  if (reset) {
    // Replies held back go first; a reset would drop them. (A close sends them with its FIN.)
    const int off = 0;
    setsockopt(connFd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    // Lingering with a zero timeout makes the close below abort the connection with an RST instead
    // of a FIN.
    linger l{1, 0};
    setsockopt(connFd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    shutdown(connFd_, SHUT_RDWR);
  }
  close(connFd_);
  connFd_ = -1;
  device_.disconnected();
}

void TcpFrontEnd::onDataReadable() {
  uint8_t buffer[4096];
  const ssize_t n = recv(connFd_, buffer, sizeof buffer, 0);
  if (n > 0) {
    device_.feedBytes(buffer, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    dropConnection(false);
  }
}

void TcpFrontEnd::writeChunk(const Chunk& chunk) {
  if (connFd_ < 0) return;
  // Replies before a take-over leave together with the close: the host finds the
  // connection closed as it reads them, before it can send anything more.
  if (takeOver_) {
    // While corked, the kernel holds these bytes back. The close in dropConnection sends them with
    // its FIN, and the reset path uncorks first.
    const int one = 1;
    setsockopt(connFd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  }
  writeAll(connFd_, chunk.bytes.data(), chunk.bytes.size(), chunk.split);
}

void TcpFrontEnd::closeConnection() {
  // Posted, so the descriptor is closed on the loop thread that polls it.
  post([this] { dropConnection(false); });
}

void TcpFrontEnd::takeOverAfterReplies(std::function<void()> meanwhile, bool reset) {
  // Only recorded here. The handler runs inside feedBytes during onDataReadable, and afterWrites
  // in the same round acts on it.
  takeOver_ = std::move(meanwhile);
  takeOverByReset_ = reset;
}

void TcpFrontEnd::afterWrites() {
  if (!takeOver_) return;
  // Taken out and cleared before the drop and before meanwhile runs, so a take-over set again from
  // within meanwhile is kept for a later round.
  const std::function<void()> meanwhile = std::move(takeOver_);
  takeOver_ = nullptr;
  dropConnection(takeOverByReset_);
  meanwhile();
}

void TcpFrontEnd::resetConnection() {
  post([this] { dropConnection(true); });
}

bool TcpFrontEnd::setListening(bool listening, uint16_t port) {
  auto good = std::make_shared<std::atomic<bool>>(false);
  post([this, listening, port, good] {
    // The listener closes when listening stops or moves to a new port; port 0 or the current port
    // keeps an open listener as it is.
    if (listenFd_ >= 0 && (!listening || (port != 0 && port != port_.load()))) {
      close(listenFd_);
      listenFd_ = -1;
    }
    if (!listening) {
      *good = true;
      return;
    }
    // The new port is stored before openListener reads it, so the bind uses it.
    if (port != 0) port_ = port;
    *good = listenFd_ >= 0 || openListener();
  });
  // Reads false when the job has not run within the post timeout.
  return *good;
}

void TcpFrontEnd::setSilent(bool silent) {
  post([this, silent] {
    silent_ = silent;
    applySilence();
  });
}

void TcpFrontEnd::setAccept(Accept policy) {
  post([this, policy] { accept_ = policy; });
}

void TcpFrontEnd::setReading(bool reading) {
  post([this, reading] { reading_ = reading; });
}

bool TcpFrontEnd::hasConnection() {
  // Shared, not on this stack: a post that times out still runs the job later.
  auto has = std::make_shared<std::atomic<bool>>(false);
  post([this, has] { *has = connFd_ >= 0; });
  return *has;
}

// On an unknown name policy is left as it was.
bool parseAccept(const std::string& text, TcpFrontEnd::Accept& policy) {
  if (text == "replace") policy = TcpFrontEnd::Accept::kReplace;
  else if (text == "one-host") policy = TcpFrontEnd::Accept::kOneHost;
  else if (text == "none") policy = TcpFrontEnd::Accept::kNone;
  else return false;
  return true;
}

// ---------------------------------------------------------------- pty

PtyFrontEnd::PtyFrontEnd(Device& device) : FrontEnd(device) {
  masterFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (masterFd_ < 0) return;
  char name[256];
  if (grantpt(masterFd_) != 0 || unlockpt(masterFd_) != 0 || ptsname_r(masterFd_, name, sizeof name) != 0) {
    close(masterFd_);
    masterFd_ = -1;
    return;
  }
  slavePath_ = name;
  // The simulator keeps its own handle on the slave, set to raw mode so the line discipline
  // neither echoes nor translates the host's bytes.
  slaveFd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveFd_ >= 0) {
    termios t;
    if (tcgetattr(slaveFd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slaveFd_, TCSANOW, &t);
    }
  }
  // Non-blocking, so a read with nothing pending returns at once instead of stalling the loop.
  fcntl(masterFd_, F_SETFL, fcntl(masterFd_, F_GETFL) | O_NONBLOCK);
  // A pty counts as one host connection from the start; no disconnect is ever reported for it.
  device_.connected();
  start();
}

PtyFrontEnd::~PtyFrontEnd() {
  stop();
  if (slaveFd_ >= 0) close(slaveFd_);
  if (masterFd_ >= 0) close(masterFd_);
}

void PtyFrontEnd::onDataReadable() {
  uint8_t buffer[4096];
  const ssize_t n = read(masterFd_, buffer, sizeof buffer);
  if (n <= 0) {
    if (n < 0 && errno == EIO) usleep(10000);   // no slave open at this instant
    return;
  }
  // Bytes are fed one at a time, so a single read can complete several packets or end mid-frame;
  // frames_ keeps the partial frame until the next read.
  for (ssize_t i = 0; i < n; i++) {
    WirePacket packet;
    switch (frames_.feed(buffer[i], packet)) {
      case FrameReader::kPacket: device_.feedPacket(packet); break;
      case FrameReader::kBadFrame: device_.noteBadFrame(); break;
      case FrameReader::kNothing: break;
    }
  }
}

void PtyFrontEnd::writeChunk(const Chunk& chunk) {
  if (!chunk.framed) {
    writeAll(masterFd_, chunk.bytes.data(), chunk.bytes.size(), chunk.split);
    return;
  }
  WirePacket p;
  // Byte 0 of a framed chunk becomes the address and bytes from index 2 on become the data; byte 1
  // is not carried into the frame.
  p.address = chunk.bytes[0];
  p.data.assign(chunk.bytes.begin() + 2, chunk.bytes.end());
  const std::vector<uint8_t> frame = serialFrame(p);
  writeAll(masterFd_, frame.data(), frame.size(), chunk.split);
}

}  // namespace devsim
