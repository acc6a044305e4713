// The TCP socket stream and the raw serial stream on their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/transport/aSocket.h"
#include "common/unix/aSerial.h"
#include "tests/link/LinkFixtures.h"
#include "tests/sim/SimFrontEnd.h"

namespace {

using namespace linktest;
using Bytes = std::vector<uint8_t>;

uint16_t unusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);   // nothing listens there now
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 at a port of the system's choosing, or -1.
int loopbackListener(int backlog, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(SocketStream, NoListenerIsAResourceFailure) {
  aStream* s = reinterpret_cast<aStream*>(0x1);
  EXPECT_EQ(aStream_CreateSocket(loopback(), unusedPort(), &s), aErrResource);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateSocket(loopback(), 1, nullptr), aErrResource);
}

class SocketToDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tcp.ok());
    ASSERT_EQ(aStream_CreateSocket(loopback(), tcp.port(), &stream), aErrNone);
    ASSERT_TRUE(waitFor([&] { return device.connections() == 1; }));
  }
  void TearDown() override {
    if (stream) aStream_Destroy(&stream);
  }
  // Reads until n bytes arrived or a bounded wait ran out.
  Bytes readBytes(size_t n, int timeoutMs = 2000) {
    Bytes got;
    const aTime end = aTime_GetMonotonicMSTicks() + static_cast<aTime>(timeoutMs);
    while (got.size() < n && aTime_GetMonotonicMSTicks() < end) {
      uint8_t b;
      const aErr e = aStream_Read(stream, &b, 1);
      if (e == aErrNone) got.push_back(b);
      else aTime_MSSleep(1);
    }
    return got;
  }

  devsim::Device device;
  devsim::TcpFrontEnd tcp{device};
  aStream* stream = nullptr;
};

TEST_F(SocketToDevice, EmptyReadReturnsAtOnce) {
  uint8_t b;
  const aTime start = aTime_GetMonotonicMSTicks();
  EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady);
  EXPECT_LT(aTime_GetMonotonicMSTicks() - start, 100u);
  const Bytes sync = {0xAD, 0x00};
  ASSERT_EQ(aStream_Write(stream, sync.data(), sync.size()), aErrNone);
  EXPECT_EQ(readBytes(2), (Bytes{0x04, 0x00}));
}

TEST_F(SocketToDevice, ReconnectsAfterResetAndAfterClose) {
  const Bytes sync = {0xAD, 0x00};
  tcp.resetConnection();
  EXPECT_TRUE(waitFor([&] {
    uint8_t b;
    aStream_Read(stream, &b, 1);
    return device.connections() == 2;
  }));
  tcp.closeConnection();
  EXPECT_TRUE(waitFor([&] {
    uint8_t b;
    aStream_Read(stream, &b, 1);
    return device.connections() == 3;
  }));
  ASSERT_TRUE(waitFor([&] { return tcp.hasConnection(); }));
  ASSERT_EQ(aStream_Write(stream, sync.data(), sync.size()), aErrNone);
  EXPECT_EQ(readBytes(2), (Bytes{0x04, 0x00}));
}

TEST_F(SocketToDevice, RefusedReconnectionIsReportedAndSticks) {
  tcp.setListening(false);
  tcp.closeConnection();
  uint8_t b;
  aErr e = aErrNotReady;
  ASSERT_TRUE(waitFor([&] { return (e = aStream_Read(stream, &b, 1)) != aErrNotReady; }));
  EXPECT_EQ(e, aErrConnection);
  EXPECT_EQ(aStream_Read(stream, &b, 1), aErrConnection);
  const Bytes sync = {0xAD, 0x00};
  EXPECT_EQ(aStream_Write(stream, sync.data(), sync.size()), aErrConnection);
}

// Closes what a test opened, however the test ends: a failed assertion reports no leak.
struct StreamGuard {
  aStream* stream = nullptr;
  ~StreamGuard() {
    if (stream != nullptr) aStream_Destroy(&stream);
  }
};
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

// Reads from fd into out until it is full, the peer ends the connection, or nothing came
// for timeoutMs; returns how many bytes came.
size_t readInto(int fd, uint8_t* out, size_t size, int timeoutMs) {
  size_t have = 0;
  while (have < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) break;
    const ssize_t n = recv(fd, out + have, size - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return have;
}

// Not held, a stream whose connection is reset in the middle of a block connects again
// and sends the whole block from its start on the new connection, not the tail that was
// left (which the device could not make sense of). The peer keeps a small receive
// buffer, so the block cannot leave at once; the block's head arriving shows the write
// under way, and the peer resets the connection then: no pause decides whether the reset
// comes in time. The second connection has room for the whole block, so the write ends
// however late the peer reads it.
TEST(SocketStreamWrite, ReconnectionMidBlockSendsTheWholeBlockAgain) {
  uint16_t port = 0;
  FdGuard listener{loopbackListener(4, &port)};
  ASSERT_GE(listener.fd, 0);
  StreamGuard guard;
  ASSERT_EQ(aStream_CreateSocket(loopback(), port, &guard.stream), aErrNone);
  FdGuard first{accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(first.fd, 0);
  const int small = 4096;
  setsockopt(first.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Connections accepted from now on take theirs from the listener: room for the block
  // (beyond the system's maximum where the test may: it runs as root).
  const int roomy = 16 << 20;
  if (setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUFFORCE, &roomy, sizeof roomy) != 0)
    setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);

  const size_t size = 8u << 20;   // far more than the first connection's buffers hold
  Bytes block(size);
  for (size_t i = 0; i < size; i++) block[i] = static_cast<uint8_t>(i * 7 + i / 251);
  aErr written = aErrUnknown;
  std::thread writer([&] { written = aStream_Write(guard.stream, block.data(), block.size()); });
  // The block's head arriving on the first connection, then the reset at once.
  Bytes head(4096);
  pollfd arrived{first.fd, POLLIN, 0};
  const ssize_t headRead = poll(&arrived, 1, 5000) == 1 ? recv(first.fd, head.data(), head.size(), 0) : -1;
  head.resize(headRead > 0 ? static_cast<size_t>(headRead) : 0);
  const linger resetOnClose{1, 0};
  setsockopt(first.fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
  close(first.fd);
  first.fd = -1;
  // The new connection, and what arrives on it.
  pollfd next{listener.fd, POLLIN, 0};
  FdGuard second{poll(&next, 1, 5000) == 1 ? accept(listener.fd, nullptr, nullptr) : -1};
  Bytes got(size);
  got.resize(second.fd >= 0 ? readInto(second.fd, got.data(), got.size(), 3000) : 0);
  writer.join();
  aStream_Destroy(&guard.stream);

  ASSERT_FALSE(head.empty()) << "nothing of the block on the first connection";
  EXPECT_TRUE(std::equal(head.begin(), head.end(), block.begin()));
  EXPECT_EQ(written, aErrNone);
  ASSERT_GE(second.fd, 0) << "no second connection";
  ASSERT_EQ(got.size(), block.size()) << "the new connection gets the block from its start";
  EXPECT_TRUE(got == block);
}

// Held to its connection (one session with the device), the stream that meets the same
// reset in the middle of a block sends nothing again: the write fails, no connection is
// made for the rest (the listener has none waiting once the write is back), and the
// stream stays on none.
TEST(SocketStreamWrite, AHeldStreamResetMidBlockSendsNothingAgain) {
  uint16_t port = 0;
  const int listener = loopbackListener(4, &port);
  ASSERT_GE(listener, 0);
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), port, &stream), aErrNone);
  const int first = accept(listener, nullptr, nullptr);
  ASSERT_GE(first, 0);
  const int small = 4096;
  setsockopt(first, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  uint64_t held = 0;
  ASSERT_EQ(aStream_Hold(stream, &held), aErrNone);
  EXPECT_EQ(held, aStream_Connection(stream));

  const Bytes block(8u << 20, 0x5A);   // far more than the socket buffers hold
  aErr written = aErrUnknown;
  std::thread writer([&] { written = aStream_Write(stream, block.data(), block.size()); });
  // The write is stalled on a full connection when the peer resets it.
  pollfd full{first, POLLIN, 0};
  ASSERT_EQ(poll(&full, 1, 3000), 1);
  const linger resetOnClose{1, 0};
  setsockopt(first, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
  close(first);
  writer.join();
  EXPECT_EQ(written, aErrConnection);
  pollfd again{listener, POLLIN, 0};
  EXPECT_EQ(poll(&again, 1, 0), 0) << "the stream connected again";
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
  EXPECT_EQ(poll(&again, 1, 0), 0) << "the stream connected again to read";
  EXPECT_EQ(aStream_Connection(stream), 0u);
  aStream_Destroy(&stream);
  close(listener);
}

// While one thread reconnects, the other thread's use of the stream waits for that
// attempt's outcome: the link's reader must not see a reconnection by the writer as a
// failed read. The listener's accept queue is held full, so the writer's reconnection
// stays in its connect until the test lets it through.
TEST(SocketStreamReconnect, ReadDuringTheOtherThreadsReconnectionIsNoFailure) {
  uint16_t port = 0;
  const int listener = loopbackListener(0, &port);   // one waiting connection fills the queue
  ASSERT_GE(listener, 0);
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), port, &stream), aErrNone);
  const int first = accept(listener, nullptr, nullptr);
  ASSERT_GE(first, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = loopback();
  a.sin_port = htons(port);
  const int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const linger resetOnClose{1, 0};
  setsockopt(first, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
  close(first);
  aTime_MSSleep(50);   // the reset reaches the stream's socket

  const Bytes block = {0x04, 0x01, 0x2A};
  aErr written = aErrUnknown;
  std::thread writer([&] { written = aStream_Write(stream, block.data(), block.size()); });
  aTime_MSSleep(100);   // the writer is in its reconnection now
  std::thread releaser([&] {
    aTime_MSSleep(300);
    const int queued = accept(listener, nullptr, nullptr);   // the filler: room in the queue
    if (queued >= 0) close(queued);
  });
  uint8_t byte = 0;
  const aErr read = aStream_Read(stream, &byte, 1);
  releaser.join();
  writer.join();
  EXPECT_EQ(read, aErrNotReady);
  EXPECT_EQ(written, aErrNone);

  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  const int second = accept(listener, nullptr, nullptr);
  ASSERT_GE(second, 0);
  Bytes got(block.size());
  size_t have = 0;
  while (have < got.size()) {
    pollfd q{second, POLLIN, 0};
    if (poll(&q, 1, 3000) <= 0) break;
    const ssize_t n = recv(second, got.data() + have, got.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, block);
  close(second);
  close(filler);
  aStream_Destroy(&stream);
  close(listener);
}

TEST(SocketStreamDelete, ResetsTheConnection) {
  uint16_t port = 0;
  const int listener = loopbackListener(1, &port);
  ASSERT_GE(listener, 0);
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), port, &stream), aErrNone);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
  EXPECT_EQ(stream, nullptr);
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  uint8_t b;
  EXPECT_EQ(recv(peer, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(peer);
  close(listener);
}

bool readableWithin(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// The link waits on what each transport names when it makes its stream; a wrong answer
// would leave a reader asleep with input waiting, or let callers write where a write
// may block.
TEST_F(SocketToDevice, SaysWhatToWaitOn) {
  ASSERT_GE(stream->waitFd, 0);
  EXPECT_TRUE(stream->promptWrites);
  EXPECT_FALSE(readableWithin(stream->waitFd, 0));
  EXPECT_FALSE(aStream_InputPending(stream));
  const Bytes sync = {0xAD, 0x00};
  ASSERT_EQ(aStream_Write(stream, sync.data(), sync.size()), aErrNone);
  EXPECT_TRUE(readableWithin(stream->waitFd, 2000));
  // One byte read takes the whole reply off the descriptor: the rest is pending in the
  // transport, where a poll() no longer sees it.
  EXPECT_EQ(readBytes(1), (Bytes{0x04}));
  EXPECT_FALSE(readableWithin(stream->waitFd, 0));
  EXPECT_TRUE(aStream_InputPending(stream));
  EXPECT_EQ(readBytes(1), (Bytes{0x00}));
  EXPECT_FALSE(aStream_InputPending(stream));
}

TEST(StreamReadiness, SerialLinesAndCallersStreams) {
  devsim::Device device;
  devsim::PtyFrontEnd pty(device);
  ASSERT_TRUE(pty.ok());
  for (const bool packetized : {false, true}) {
    SCOPED_TRACE(packetized ? "COBS over the port" : "raw port");
    aStream* s = nullptr;
    ASSERT_EQ(packetized ? aStream_CreateSerial_Packetized(pty.slavePath().c_str(), 6, false, 0, 0, &s)
                         : aStream_CreateSerial(pty.slavePath().c_str(), 6, false, 0, 0, &s),
              aErrNone);
    ASSERT_GE(s->waitFd, 0);
    EXPECT_FALSE(s->promptWrites) << "a serial write waits until the line has drained";
    devsim::WirePacket sync;
    sync.address = 0xAD;
    const Bytes frame = devsim::serialFrame(sync);
    ASSERT_EQ(packetized ? aStream_Write(s, Bytes{0xAD, 0x00}.data(), 2) : aStream_Write(s, frame.data(), frame.size()),
              aErrNone);
    EXPECT_TRUE(readableWithin(s->waitFd, 2000)) << "the reply shows on the port's descriptor";
    ASSERT_EQ(aStream_Destroy(&s), aErrNone);
  }
  // A stream made by a caller names nothing: the link asks it.
  aStream* bare = aStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->waitFd, -1);
  EXPECT_FALSE(bare->promptWrites);
  EXPECT_FALSE(aStream_InputPending(bare));
  aStream_Destroy(&bare);
}

TEST(SerialStream, RefusesBadArgumentsAndMissingPorts) {
  aStream* s = reinterpret_cast<aStream*>(0x1);
  EXPECT_EQ(aStream_CreateSerial("/nonexistent/tty", 6, false, 0, 0, &s), aErrNotFound);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, false, 2, 0, &s), aErrResource);
  EXPECT_EQ(aStream_CreateSerial(nullptr, 6, false, 0, 0, &s), aErrResource);
  EXPECT_EQ(aStream_CreateSerial_Packetized("/nonexistent/tty", 6, false, 0, 0, &s), aErrNotFound);
  // A regular file has no line settings.
  EXPECT_EQ(aStream_CreateSerial("/proc/self/status", 6, false, 0, 0, &s), aErrIO);
  const std::string longPath(5000, 'a');
  EXPECT_EQ(aStream_CreateSerial(longPath.c_str(), 6, false, 0, 0, &s), aErrResource);
}

TEST(SerialStream, RawBytesBothWaysAndSettingsRestored) {
  devsim::Device device;
  devsim::PtyFrontEnd pty(device);
  ASSERT_TRUE(pty.ok());
  // Give the port settings of its own to see them come back.
  const int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios before;
  ASSERT_EQ(tcgetattr(fd, &before), 0);
  before.c_lflag |= ECHO;
  cfsetospeed(&before, B9600);
  cfsetispeed(&before, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(fd, &before), 0);

  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.slavePath().c_str(), 7, true, 1, 1, &s), aErrNone);
  termios applied;
  ASSERT_EQ(tcgetattr(fd, &applied), 0);
  EXPECT_EQ(cfgetospeed(&applied), static_cast<speed_t>(B230400));
  // (A pty keeps its own character size and parity, so those are not visible here.)
  EXPECT_EQ(applied.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(applied.c_cc[VMIN], 0);
  EXPECT_EQ(applied.c_cc[VTIME], 0);
  // A raw frame out: the simulator decodes it and answers in kind.
  devsim::WirePacket sync;
  sync.address = 0xAD;
  const Bytes frame = devsim::serialFrame(sync);
  ASSERT_EQ(aStream_Write(s, frame.data(), frame.size()), aErrNone);
  Bytes got;
  const aTime end = aTime_GetMonotonicMSTicks() + 2000;
  while (got.size() < 5 && aTime_GetMonotonicMSTicks() < end) {
    uint8_t b;
    if (aStream_Read(s, &b, 1) == aErrNone) got.push_back(b);
    else aTime_MSSleep(1);
  }
  devsim::WirePacket expected;
  expected.address = 0x04;
  EXPECT_EQ(got, devsim::serialFrame(expected));
  ASSERT_EQ(aStream_Destroy(&s), aErrNone);

  termios after;
  ASSERT_EQ(tcgetattr(fd, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  close(fd);
}

}  // namespace
