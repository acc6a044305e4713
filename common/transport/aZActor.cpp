#include "common/transport/aZActor.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr int kStopWaitMs = 250;

// The end of one actor's thread, marked by that thread.
struct End {
  std::mutex lock;
  std::condition_variable marked;
  bool ended = false;
};

// What the actor's thread is handed.
struct Start {
  zactor_fn* body;
  void* args;
  std::shared_ptr<End> end;
};

// Lives in the actor's thread. Its destructor runs when the thread ends, after the
// thread's function (CZMQ's shim around ours) has returned: CZMQ has given the last
// signal, closed the thread's end of the pipe and is done.
struct EndMark {
  std::shared_ptr<End> end;
  ~EndMark() {
    if (!end) return;
    std::lock_guard<std::mutex> hold(end->lock);
    end->ended = true;
    end->marked.notify_all();
  }
};

void sRun(zsock_t* pipe, void* args) {
  std::unique_ptr<Start> start(static_cast<Start*>(args));
  thread_local EndMark mark;
  mark.end = std::move(start->end);
  zactor_fn* body = start->body;
  void* bodyArgs = start->args;
  start.reset();
  body(pipe, bodyArgs);
}

// The ends of the live actors, by actor. Never destroyed: exit handlers stop actors.
struct Registry {
  std::mutex lock;
  std::map<zactor_t*, std::shared_ptr<End>> ends;
};

Registry& sRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

zactor_t* aZActor_New(zactor_fn* body, void* args) {
  auto end = std::make_shared<End>();
  Start* start = new (std::nothrow) Start{body, args, end};
  if (start == nullptr) return nullptr;
  zactor_t* actor = zactor_new(sRun, start);   // the thread owns start from here
  if (actor != nullptr) {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.ends[actor] = std::move(end);
  }
  return actor;
}

void aZActor_Destroy(zactor_t** actor) {
  if (actor == nullptr || *actor == nullptr) return;
  std::shared_ptr<End> end;
  {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.ends.find(*actor);
    if (it != r.ends.end()) {
      end = std::move(it->second);
      r.ends.erase(it);
    }
  }
  zactor_destroy(actor);
  if (!end) return;
  std::unique_lock<std::mutex> hold(end->lock);
  end->marked.wait_for(hold, std::chrono::milliseconds(aZACTOR_END_WAIT_MS), [&] { return end->ended; });
}

void aZActor_Stop(zactor_t** actor) {
  if (actor == nullptr || *actor == nullptr) return;
  zsock_t* pipe = zactor_sock(*actor);
  zsock_set_sndtimeo(pipe, kStopWaitMs);
  zsock_set_rcvtimeo(pipe, kStopWaitMs);
  zsock_signal(pipe, 0);
  zsock_wait(pipe);
  zsock_set_sndtimeo(pipe, -1);
  zsock_set_rcvtimeo(pipe, -1);
  aZActor_Destroy(actor);
}
