#pragma once
// Newcomers past the cap, by turns (the broker's clock). While the served places are
// full, the door (aServerDoor.h) keeps newcomers in its line, in their order of arrival,
// and lets them in by turns into the provisional places (aServer.h):
//   1. the provisional connections whose grace is over are ended; their clients connect
//      again 100 to 200 ms later, to the end of the line (the door is shut);
//   2. kSettleMs later, as many connections as there are free places leave the head of
//      the line, and the door opens for them; their clients connect again at once;
//   3. once the places are full, or kAdmitMs have passed, the door shuts and the next
//      turn begins.
// So the surplus of an idle crowd goes round through the provisional places (each of its
// members comes in once per round, asks nothing and goes back to the end of the line),
// the served connections stay, and a fresh client waits for its turn: those ahead of it
// in the line, at the places' pace. Newcomers are let go from the line only while one
// that asks can be admitted (a served connection may give way to it, or a place is left
// for it); otherwise whoever asked would be refused, and they wait in the line instead.
// While the served places are not full, the door is open and those still in the line
// are let go into the free places at once (looked at every kLookMs at most).
//
// Plain state of the broker's thread: the broker hands in what it sees and does the
// steps (aServerBroker.cpp).
#include <cstddef>

#include "common/unix/aTime.h"

namespace aserver {

class aServerAdmission {
 public:
  struct Seen {
    bool servedFull = false;   // the served places are all taken
    bool mayAdmit = false;     // a newcomer that asks can be admitted now
    size_t provisional = 0;    // provisional connections
    size_t places = 0;         // places the served connections leave to newcomers
  };
  struct Steps {
    bool open = true;          // the door lets newcomers in (else they wait in the line)
    bool expire = false;       // end the provisional connections whose grace is over
    size_t release = 0;        // let this many leave the head of the line
    aTime wakeAt = 0;          // when the next step is due; 0: only a change seen brings one
  };
  // The next steps at now.
  Steps step(aTime now, const Seen& seen);

 private:
  enum class Phase { open, settling, admitting };
  Phase phase_ = Phase::open;
  aTime until_ = 0;
  aTime lookAt_ = 0;   // while open: the next look at the line
  Steps settle(aTime now);
};

}  // namespace aserver
