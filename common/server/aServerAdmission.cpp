// Newcomers past the cap, by turns (aServerAdmission.h).
#include "common/server/aServerAdmission.h"

namespace aserver {

namespace {

// Time for the clients of the connections just ended to come back (a ZeroMQ peer
// connects again 100 to 200 ms after its connection ended), so that they find the door
// shut and wait at the end of the line, behind those already there.
constexpr aTime kSettleMs = 250;
// The door stays open at most this long for those let go from the line (the places
// fill within 200 ms of their release when they all come back).
constexpr aTime kAdmitMs = 1000;
// While there is room, the line is looked at no more often than this: each look costs a
// system call, and busy clients make the broker's passes frequent.
constexpr aTime kLookMs = 250;

}  // namespace

aServerAdmission::Steps aServerAdmission::settle(aTime now) {
  phase_ = Phase::settling;
  until_ = now + kSettleMs;
  Steps steps;
  steps.open = false;
  steps.expire = true;
  steps.wakeAt = until_;
  return steps;
}

aServerAdmission::Steps aServerAdmission::step(aTime now, const Seen& seen) {
  if (!seen.servedFull) {
    // Everyone comes in and is served, and whoever still waits in the line is let go
    // into the free places at once: its client comes back through the open door.
    // Provisional connections left over still go once their grace is over.
    phase_ = Phase::open;
    Steps steps;
    steps.expire = seen.provisional > 0;
    if (now >= lookAt_ && seen.places > seen.provisional) {
      steps.release = seen.places - seen.provisional;
      lookAt_ = now + kLookMs;
    }
    return steps;
  }
  Steps steps;
  steps.open = false;
  switch (phase_) {
    case Phase::open:
      return settle(now);
    case Phase::settling:
      if (now < until_) break;
      if (seen.provisional >= seen.places || !seen.mayAdmit) return settle(now);
      phase_ = Phase::admitting;
      until_ = now + kAdmitMs;
      steps.open = true;
      steps.release = seen.places - seen.provisional;
      break;
    case Phase::admitting:
      if (seen.provisional >= seen.places || now >= until_) return settle(now);
      steps.open = true;
      break;
  }
  steps.wakeAt = until_;
  return steps;
}

}  // namespace aserver
