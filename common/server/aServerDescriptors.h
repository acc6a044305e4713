#pragma once
// How many connections the link servers of this process may serve at once: fewer than
// the process's descriptor limit leaves room for, whatever the number of servers. A
// listener that meets a full descriptor table cannot take the connection waiting on it,
// finds it waiting again at once and spins, serving nobody new: the servers stop letting
// connections in (aServerDoor.h) before the process gets there.
//
// The room is the process's soft RLIMIT_NOFILE as it is when a server starts, less the
// descriptors open then that are not the servers' connections, and less
// aSERVER_SPARE_DESCRIPTORS for what the process opens later (the device link's
// reconnections, client links, ZeroMQ's own sockets, files). The soft limit is not raised
// to the hard one: a program that uses select() must not be handed descriptors beyond
// FD_SETSIZE that it did not ask for. A program that expects many clients raises its own
// limit before it starts a server.
#include <cstddef>

namespace aserver {

// One server's live connections, in the count of the process's servers; gives them
// back when it goes.
class aServerConnectionShare {
 public:
  aServerConnectionShare() = default;
  ~aServerConnectionShare() { set(0); }
  aServerConnectionShare(const aServerConnectionShare&) = delete;
  aServerConnectionShare& operator=(const aServerConnectionShare&) = delete;

  void set(size_t live);
  // The process's servers together serve more connections than it has room for, or as
  // many.
  static bool processOver();
  static bool processFull();
  // Takes the measure of the room afresh (a server's start) and returns it.
  static size_t measureRoom();

 private:
  size_t mine_ = 0;
};

}  // namespace aserver
