// The broker's clients record (common/server/aServerClients.h) on its own, for the rules
// that decide which connection gives way past the cap: never one that holds something,
// nor one that is still kept (served recently, or just arrived and yet to ask), nor a
// provisional one (let in past the served places and yet to ask), which goes instead
// once its grace is over.
// (The budget's rules are the fuzz target server_intake's; the crowds on a real frontend
// are ServerCrowdTest's.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/server/aServerClients.h"

namespace {

using aserver::aServerClients;
using aserver::aServerRequest;
using aserver::aServerTaken;

std::vector<uint8_t> echo(uint8_t n) { return {0x04, 0x03, 0x17, 0x00, n}; }
// A stream enable: [cmdSTREAM 5D][SET, option 1][index][4 bytes].
const std::vector<uint8_t> kStreamEnable = {0x04, 0x07, 0x5D, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00};
// The first chunk of a byte-sequence write (28 data bytes, continued, sequence 0).
std::vector<uint8_t> firstChunk() {
  std::vector<uint8_t> f = {0x04, 28, 0x03, 0x9F, 0x20};
  f.resize(29, 0x11);
  f.push_back(0x80);
  return f;
}

aServerTaken take(aServerClients& c, int fd, const std::vector<uint8_t>& frame) {
  return c.take(c.connectionOn(fd), "id", frame.data(), frame.size());
}

// Descriptors 10..13 are connections that each hold something, accepted first; 20 and
// 21 hold nothing, and 21 sends a frame the server refuses (it has asked: activity,
// nothing held). Whatever holds something never gives way. Of the rest, one that has
// asked nothing is kept for the first request's time from its acceptance, one that has
// asked for the served pause from its last frame or answer; then the longest idle goes
// first (20, which never sent anything; then 10, whose request was answered; then 21),
// and once only holders are left, nobody does.
TEST(ServerClients, OnlyAConnectionThatHoldsNothingAndIsNoLongerKeptGivesWayTheLongestIdleFirst) {
  aserver::aServerLimits limits;
  limits.firstRequestMs = 20;
  limits.servedPauseMs = 100;
  aServerClients c(limits);
  c.at(1000);
  for (int fd : {10, 11, 12, 13, 20, 21}) c.accepted(fd);
  ASSERT_EQ(take(c, 10, echo(1)), aServerTaken::queued);         // a request waiting
  ASSERT_EQ(take(c, 11, kStreamEnable), aServerTaken::queued);   // a subscriber (and its enable)
  ASSERT_EQ(take(c, 12, firstChunk()), aServerTaken::pooled);    // a write being gathered
  ASSERT_EQ(take(c, 13, echo(2)), aServerTaken::queued);
  aServerRequest r;
  // The worker has 10's request, then 11's enable, then 13's: 13 is being served.
  ASSERT_TRUE(c.next(&r));
  c.done();
  ASSERT_TRUE(c.next(&r));
  c.done();
  ASSERT_TRUE(c.next(&r));
  ASSERT_EQ(r.ticket.connection, c.connectionOn(13));
  ASSERT_EQ(take(c, 21, std::vector<uint8_t>{0xAF, 0x01, 0x01}), aServerTaken::refused);

  EXPECT_EQ(c.mayGiveWayAt(), 1020u);
  c.at(1019);
  EXPECT_EQ(c.giveWay(), -1) << "a connection that has asked nothing is kept for its first request's time";
  c.at(1020);
  EXPECT_EQ(c.giveWay(), 20);
  EXPECT_EQ(c.mayGiveWayAt(), 1100u);
  c.at(1099);
  EXPECT_EQ(c.giveWay(), -1) << "a connection served is kept for the pause a client makes between requests";
  c.at(1100);
  EXPECT_EQ(c.giveWay(), 10) << "a connection whose request was answered holds nothing";
  EXPECT_EQ(c.giveWay(), 21);
  EXPECT_EQ(c.giveWay(), -1) << "a subscriber, a write and a request being served hold something";
  EXPECT_EQ(c.mayGiveWayAt(), UINT64_MAX);
  EXPECT_EQ(c.connectionCount(), 3u);
  // Once served (now), 13 holds nothing, and goes once its pause is over.
  c.done();
  c.at(1199);
  EXPECT_EQ(c.giveWay(), -1);
  c.at(1200);
  EXPECT_EQ(c.giveWay(), 13);
}

// A connection accepted while the served places are full is provisional: it never gives
// way (whatever its age, it has asked nothing), the oldest goes first when there are too
// many, and each goes once its grace is over without a frame. Its first frame makes it
// a served connection like any other, which is then kept as one that has asked.
TEST(ServerClients, AProvisionalConnectionWaitsForItsFirstFrameAndNeverGivesWay) {
  aserver::aServerLimits limits;
  limits.firstRequestMs = 20;
  limits.servedPauseMs = 100;
  limits.provisionalGraceMs = 50;
  aServerClients c(limits);
  c.at(1000);
  c.accepted(10);
  c.accepted(20, /*provisional*/ true);
  c.at(1010);
  c.accepted(21, true);
  c.accepted(22, true);
  c.accepted(23, true);
  EXPECT_EQ(c.servedCount(), 1u);
  EXPECT_EQ(c.provisionalCount(), 4u);
  EXPECT_EQ(c.endOldestProvisional(), 20);
  ASSERT_EQ(take(c, 21, echo(1)), aServerTaken::queued) << "a frame admits it";
  EXPECT_FALSE(c.isProvisional(c.connectionOn(21)));
  EXPECT_EQ(c.servedCount(), 2u);
  aServerRequest r;
  ASSERT_TRUE(c.next(&r));
  c.done();

  c.at(1059);
  EXPECT_TRUE(c.expireProvisional().empty()) << "within its grace";
  EXPECT_EQ(c.giveWay(), 10) << "only the served connection that never asked may give way";
  EXPECT_EQ(c.giveWay(), -1) << "22 and 23 are provisional, 21 was served just now";
  c.at(1060);
  EXPECT_EQ(c.expireProvisional(), (std::vector<int>{22, 23}));
  EXPECT_EQ(c.provisionalCount(), 0u);
  c.at(1110);
  EXPECT_EQ(c.giveWay(), 21) << "once admitted, it is kept as a served connection is";
  EXPECT_EQ(c.connectionCount(), 0u);
}

// A connection that has given way is ended: what it had is gone, and a frame that was
// still on its way on its descriptor is dropped, until a new connection is reported on
// that descriptor.
TEST(ServerClients, AConnectionThatGaveWayTakesNothingMore) {
  aServerClients c;
  c.at(0);
  c.accepted(7);
  const uint64_t first = c.connectionOn(7);
  c.at(aSERVER_FIRST_REQUEST_MS);
  ASSERT_EQ(c.giveWay(), 7);
  EXPECT_FALSE(c.isLive(first));
  EXPECT_EQ(take(c, 7, echo(1)), aServerTaken::gone);
  aServerRequest r;
  EXPECT_FALSE(c.next(&r));
  c.accepted(7);
  EXPECT_NE(c.connectionOn(7), first);
  EXPECT_EQ(take(c, 7, echo(2)), aServerTaken::queued);
}

// However many connections are live, the requests' budget is all theirs.
TEST(ServerClients, ConnectionsTakeNoRoomFromRequests) {
  aServerClients c;
  for (int fd = 100; fd < 100 + 3000; fd++) c.accepted(fd);
  for (uint8_t n = 0; n < 20; n++) EXPECT_EQ(take(c, 100, echo(n)), aServerTaken::queued) << int(n);
  EXPECT_EQ(take(c, 101, firstChunk()), aServerTaken::pooled);
  EXPECT_EQ(c.waiting(c.connectionOn(100), "id"), 20u);
}

}  // namespace
