#pragma once
// The frontend's door: where connection requests to the frontend's port go. The server
// makes two listening sockets on that port itself (SO_REUSEPORT, the frontend's first):
// the frontend's, which ZeroMQ takes connections from (it binds on it through
// ZMQ_USE_FD), and the line's, which nobody accepts from. A one-instruction program
// steers every new connection request to one of them: open, to the frontend; shut, to
// the line. There the kernel makes the connection and keeps it, in its order of arrival,
// until the broker lets it go (release: the connection is reset, and its client, a
// ZeroMQ peer, connects again 100 to 200 ms later) or its client gives up (a ZeroMQ peer
// waits 30 s for the handshake, then connects again).
//
// A connection in the line costs the process nothing: no descriptor, no ZeroMQ session,
// no wake-up; its client does not ask again while it waits. Its release costs an accept
// and a close. When the line is full (its backlog), the kernel drops further requests,
// and their TCP asks again later. Connections already made are never touched.
//
// Measured beside the alternatives: dropping every request while the server is full (a
// socket filter; the client's TCP asks again after 1 s) and resetting them at once (the
// client comes back 100 to 200 ms later): either way a fresh client competes with every
// retry of a crowd for the places that come free, and loses often enough to wait more
// than 5 s; in the line it waits its turn (docs/DESIGN.md, "Link server", has the
// figures).
//
// The steering program is the port group's, and any process of the same user can put its
// own in its place through a socket of its own on the port: the door puts its program
// back at every turn (letIn), at least every kSteerAgainMs. Where the kernel refuses the
// program altogether (an older kernel, a restricted container), the door has no line: it
// stays open, the frontend takes every connection (the cap then ends those past it), and
// that is said once in the log.
//
// The broker's thread alone uses it. The frontend's listening socket is ZeroMQ's to
// close once the frontend is bound on it.
#include <cstddef>
#include <cstdint>

namespace aserver {

class aServerDoor {
 public:
  aServerDoor() = default;
  ~aServerDoor();
  aServerDoor(const aServerDoor&) = delete;
  aServerDoor& operator=(const aServerDoor&) = delete;

  // Listens on address (IPv4, network byte order) and a port the system picks, open;
  // line: the most connections the line holds. False when any step failed.
  bool open(uint32_t address, int line);
  // The frontend's listening socket for ZeroMQ; once handedOver() it is ZeroMQ's to
  // close.
  int listener() const { return listener_; }
  void handedOver() { handedOver_ = true; }
  uint16_t port() const { return port_; }

  bool letsIn() const { return in_; }
  // Whether the door has a line (the kernel took its steering program).
  bool hasLine() const { return line_ >= 0; }
  // Opens (true) or shuts (false) the door to connection requests that come from now on;
  // nowMs: the broker's clock, by which the program is put back now and then.
  void letIn(bool in, uint64_t nowMs);
  // Lets up to most connections at the head of the line go, each reset (a connection
  // whose client has already left is closed and not counted); how many went.
  size_t release(size_t most);
  // Connections waiting in the line.
  size_t waiting() const;

 private:
  int listener_ = -1;
  int line_ = -1;
  bool handedOver_ = false;
  uint16_t port_ = 0;
  bool in_ = true;
  uint64_t steeredAt_ = 0;
};

}  // namespace aserver
