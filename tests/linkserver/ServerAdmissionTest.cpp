// The turns of the newcomers past the cap (common/server/aServerAdmission.h) on their
// own, by a clock of the test's: what the broker sees at each look, and what it is told
// to do. What makes the line fair: the connections let go from the line find the door
// open, and those ended just before find it shut (they come back 100 to 200 ms later);
// only free places are offered; nobody leaves the line for nothing.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "common/server/aServerAdmission.h"

namespace {

using aserver::aServerAdmission;

struct Look {
  aTime at;
  bool servedFull;
  bool mayAdmit;   // a newcomer that asks can be admitted
  size_t provisional;
  // what the broker is told
  bool open;
  bool expire;
  size_t release;
  aTime wakeAt;
};

void walk(aServerAdmission& a, const std::vector<Look>& looks, size_t places) {
  for (const Look& l : looks) {
    aServerAdmission::Seen seen;
    seen.servedFull = l.servedFull;
    seen.mayAdmit = l.mayAdmit;
    seen.provisional = l.provisional;
    seen.places = places;
    const aServerAdmission::Steps s = a.step(l.at, seen);
    EXPECT_EQ(s.open, l.open) << "at " << l.at;
    EXPECT_EQ(s.expire, l.expire) << "at " << l.at;
    EXPECT_EQ(s.release, l.release) << "at " << l.at;
    EXPECT_EQ(s.wakeAt, l.wakeAt) << "at " << l.at;
  }
}

// Under the cap the door is open, and whoever waits in the line is let go into the free
// places (no more often than every 250 ms). Once the served places are full: provisional
// connections whose grace is over go and the door shuts; 250 ms later the free places
// are offered to the head of the line with the door open, until they are taken (or a
// second has passed); then the next turn. A provisional connection left over when the
// served places are no longer full still goes once its grace is over.
TEST(ServerAdmission, PastTheCapTheLineComesInByTurnsIntoTheFreePlaces) {
  aServerAdmission a;
  walk(a,
       {
           // at    full   admit  prov | open   expire release wakeAt
           {0, false, false, 0, true, false, 4, 0},
           {100, true, true, 0, false, true, 0, 350},
           {200, true, true, 0, false, false, 0, 350},
           {350, true, true, 0, true, false, 4, 1350},
           {420, true, true, 3, true, false, 0, 1350},
           {460, true, true, 4, false, true, 0, 710},
           {710, true, true, 4, false, true, 0, 960},   // no place came free: another turn
           {960, true, true, 1, true, false, 3, 1960},
           {1960, true, true, 2, false, true, 0, 2210},   // the places were not all taken in time
           {2000, false, false, 2, true, true, 2, 0},
           {2100, false, false, 0, true, false, 0, 0},   // looked at 100 ms ago
           {2250, false, false, 0, true, false, 4, 0},
       },
       4);
}

// While no newcomer that asks could be admitted (no served connection may give way, and
// no place is left among the served), whoever asked would be refused: nobody is let go
// from the line, and the door stays shut, turn after turn, until one could.
TEST(ServerAdmission, NobodyLeavesTheLineWhileNoNewcomerCouldBeAdmitted) {
  aServerAdmission a;
  walk(a,
       {
           {0, true, false, 0, false, true, 0, 250},
           {250, true, false, 0, false, true, 0, 500},
           {500, true, false, 0, false, true, 0, 750},
           {750, true, true, 0, true, false, 4, 1750},
       },
       4);
}

}  // namespace
