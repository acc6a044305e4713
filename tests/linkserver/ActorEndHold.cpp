// Linked into the test programs zmq_user_child and server_holder: a CZMQ actor thread
// that is slow to end, made certain. With UPDATER_TEST_HOLD_ACTOR_END_MS set, the thread
// of every CZMQ actor, once it has given its creator its last signal (after which
// zactor_destroy returns), waits that long before it closes its end of the actor's pipe,
// as a thread that the machine starves at that moment would, and then prints "HELD" on
// standard output. CZMQ's exit handler waits only 200 ms for such a socket before it
// closes it under the thread ("dangling 'PAIR' socket created at src/zsys.c:603", then
// an abort in libzmq).
//
// It takes CZMQ's own zsock_destroy_checked, which CZMQ's actor shim (src/zactor.c)
// calls through the dynamic linker, and hands every call on to it. Only calls from
// zactor.c on a thread other than the main one are held: in these programs the creators
// start and stop their actors on the main thread, so what is held is the actor's side.
#include <czmq.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Destroy = void (*)(zsock_t**, const char*, size_t);

long holdMs() {
  const char* text = std::getenv("UPDATER_TEST_HOLD_ACTOR_END_MS");
  return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace

extern "C" void zsock_destroy_checked(zsock_t** self_p, const char* filename, size_t line_nbr) {
  static const Destroy real = reinterpret_cast<Destroy>(dlsym(RTLD_NEXT, "zsock_destroy_checked"));
  static const long hold = holdMs();
  if (real == nullptr) std::abort();
  if (hold > 0 && filename != nullptr && std::strstr(filename, "zactor.c") != nullptr && gettid() != getpid()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    const char held[] = "HELD\n";
    if (write(STDOUT_FILENO, held, sizeof held - 1) < 0) std::abort();
  }
  real(self_p, filename, line_nbr);
}
