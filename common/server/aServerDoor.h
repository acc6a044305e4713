#pragma once
// The frontend's door: the listening socket that ZeroMQ takes connections from, made by
// the server itself (ZeroMQ binds on it through ZMQ_USE_FD) so that the broker can shut
// it. Shut, a socket filter on it drops every connection request (a TCP segment with SYN
// and no ACK) in the kernel: ZeroMQ never sees, accepts or makes a session for a
// connection the server cannot keep, and the refusal costs the process nothing. The
// client's TCP asks again after 1, 3, 7, 15 s and so on, so a crowd beyond the cap comes
// back ever more seldom; open, every request goes through as usual. Connections
// already made are not touched either way (the filter lets every segment with ACK set
// through, their own and the last step of a handshake begun while the door was open).
//
// Measured beside the alternative of resetting such connections at once (a second
// listening socket of the server's on the same port, steered to by SO_REUSEPORT): a reset
// costs the process about 20 us, and a reset client comes back every 100 to 200 ms, so a
// fresh client then competes with every retry of the crowd for the places that come
// free; with the drop the crowd waits out its back-off, and a fresh client finds the door
// open (docs/DESIGN.md, "Link server", has the figures).
//
// The broker's thread alone uses it. The listening socket is ZeroMQ's to close once the
// frontend is bound on it.
#include <cstdint>

namespace aserver {

class aServerDoor {
 public:
  aServerDoor() = default;
  ~aServerDoor();
  aServerDoor(const aServerDoor&) = delete;
  aServerDoor& operator=(const aServerDoor&) = delete;

  // Listens on address (IPv4, network byte order) and a port the system picks; false
  // when any step failed.
  bool open(uint32_t address);
  // The listening socket for ZeroMQ; once handedOver() it is ZeroMQ's to close.
  int listener() const { return listener_; }
  void handedOver() { handedOver_ = true; }
  uint16_t port() const { return port_; }

  bool letsIn() const { return in_; }
  // Opens (true) or shuts (false) the door to connection requests that come from now on.
  void letIn(bool in);

 private:
  int listener_ = -1;
  bool handedOver_ = false;
  uint16_t port_ = 0;
  bool in_ = true;
};

}  // namespace aserver
