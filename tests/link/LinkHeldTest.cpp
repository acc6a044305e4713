// A link held to its connection (aLink_HoldConnection) over a stream of the test's own
// whose connection number the test sets: the loss a write finds and a release that
// comes while it is being marked leave the link in one state, never half of each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/aLink.h"
#include "common/aPacket.h"
#include "common/aStream.h"

namespace {

// A stream that is on connection 1 until told otherwise, whose writes fail on demand,
// and whose connection number, asked while armed, first lets a release of the hold run
// to its end on another thread (the moment a loss found on a write is being marked).
struct HeldStream {
  std::atomic<uint64_t> connection{1};
  std::atomic<bool> failWrites{false};
  std::atomic<bool> armed{false};
  std::function<void()> meanwhile;   // run, once, from an armed connection lookup

  static aErr get(uint8_t*, void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return aErrNotReady;
  }
  static aErr put(const uint8_t*, void*) { return aErrUnimplemented; }
  static aErr write(const uint8_t*, uint64_t, void* reference) {
    return static_cast<HeldStream*>(reference)->failWrites.load() ? aErrIO : aErrNone;
  }
  static aErr destroy(void*) { return aErrNone; }
  static uint64_t number(const void* reference) {
    HeldStream* s = static_cast<HeldStream*>(const_cast<void*>(reference));
    if (s->armed.exchange(false)) {
      std::thread other(s->meanwhile);
      other.join();
      return 2;   // the connection held is gone: the stream is on another one
    }
    return s->connection.load();
  }
  static void hold(void*, bool) {}
};

aPacket echo() {
  const uint8_t data[3] = {0x17, 0x01, 0x02};
  aPacket p;
  aPacket_Fill(&p, 0x04, sizeof data, data);
  return p;
}

// A write fails, and the link finds the held connection lost; before it has marked the
// loss, the hold is released. Released means nothing held: puts go out again and waits
// wait, as they would had the release come a moment later.
TEST(HeldLink, AReleaseWhileALossIsMarkedLeavesNothingHeld) {
  HeldStream transport;
  const aStreamOps ops = {HeldStream::get, HeldStream::put, HeldStream::write, HeldStream::destroy,
                          /*pending*/ nullptr, /*waitDescriptor*/ nullptr, /*promptWrites*/ true,
                          HeldStream::number, HeldStream::hold};
  aStream* stream = aStream_CreateWith(ops, &transport);
  ASSERT_NE(stream, nullptr);
  aLinkRef id = aLink_Create(stream);
  ASSERT_NE(id, 0u);
  uint64_t held = 0;
  ASSERT_EQ(aLink_HoldConnection(id, &held), aErrNone);
  ASSERT_EQ(held, 1u);

  std::atomic<aErr> released{aErrUnknown};
  transport.meanwhile = [&] { released = aLink_ReleaseConnection(id); };
  transport.failWrites = true;
  transport.armed = true;
  const aPacket p = echo();
  aLink_PutPacket(id, &p);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (transport.armed.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(transport.armed.load()) << "the failed write never asked for the connection";
  ASSERT_EQ(released.load(), aErrNone);
  transport.failWrites = false;
  transport.connection = 2;

  EXPECT_EQ(aLink_CheckHeldConnection(id), aErrNotFound) << "nothing is held after the release";
  EXPECT_EQ(aLink_PutPacket(id, &p), aErrNone) << "a put after the release was refused as if the session were lost";
  ASSERT_EQ(aLink_HoldConnection(id, &held), aErrNone) << "a new hold began as lost";
  EXPECT_EQ(held, 2u);
  aLink_Destroy(&id);
}

}  // namespace
