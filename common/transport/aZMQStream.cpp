#include "common/transport/aZMQStream.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/transport/aZActor.h"
#include "common/transport/aZSys.h"
#include "common/unix/aTime.h"
#include "common/transport/zSysInterruptHandler.h"

namespace {

constexpr int kHandOverTries = 100;   // 1 ms apart: a reader that does not read
// Frames of the writer ahead of the broker, at most (in each end of their pair).
constexpr int kWriterQueue = 8;
constexpr uint8_t kReady = 0, kFailed = 1;

// The stream's state. Shared by the aStream (through its reference) and the exit
// registry: whichever comes last frees it. readLock and writeLock keep the reader's and
// the writer's socket use apart from closing; each thread still uses only its own socket.
struct ClientStream : public aZSysUser {
  zsock_t* server = nullptr;          // DEALER to the server's frontend: broker only
  zsock_t* outgoingBound = nullptr;   // writer thread
  zsock_t* outgoingConnected = nullptr;   // broker
  zsock_t* incomingBound = nullptr;   // reader thread
  zsock_t* incomingConnected = nullptr;   // broker
  zsock_t* monitor = nullptr;         // the server socket's connection events: broker
  zactor_t* broker = nullptr;
  zpoller_t* poller = nullptr;        // over incomingBound: reader thread
  zframe_t* current = nullptr;
  uint64_t cursor = 0;
  uint64_t frameSize = 0;

  // ZeroMQ connects the server socket again by itself whenever its connection ends, so
  // each connection it makes gets a number of its own (aStream_NewConnectionNumber), 0
  // while there is none. Held (aStreamOps' hold), a lost connection stays lost: nothing
  // more is handed over either way, and reads and writes fail.
  // A stream to the server's in-process endpoint is on one connection for its whole
  // life: ZeroMQ reports nothing of it, and nothing breaks it but the server's end.
  std::atomic<uint64_t> connection{0};
  std::atomic<bool> held{false};
  std::atomic<bool> lost{false};

  std::mutex readLock;
  std::mutex writeLock;
  bool closed = false;                // guarded by both locks
  uint64_t token = 0;

  ~ClientStream() override { close(); }
  void stopForExit() override { close(); }
  void close();
};

// What the aStream holds as its reference.
struct Handle {
  std::shared_ptr<ClientStream> stream;
};

void ClientStream::close() {
  std::lock_guard<std::mutex> reading(readLock);
  std::lock_guard<std::mutex> writing(writeLock);
  if (closed) return;
  closed = true;
  aZActor_Stop(&broker);
  zpoller_destroy(&poller);
  zsock_destroy(&server);
  zsock_destroy(&incomingBound);
  zsock_destroy(&outgoingBound);
  zsock_destroy(&incomingConnected);
  zsock_destroy(&outgoingConnected);
  zsock_destroy(&monitor);
  zframe_destroy(&current);
}

// A handle exists only for a stream that was made whole; closed is checked under the
// locks.
ClientStream* sRecord(const void* reference) {
  const Handle* handle = static_cast<const Handle*>(reference);
  return handle != nullptr && handle->stream ? handle->stream.get() : nullptr;
}

// Sends without blocking, retrying a full queue every millisecond up to the bound.
bool sSendBounded(zframe_t** frame, zsock_t* to) {
  for (int attempt = 0; attempt < kHandOverTries; attempt++) {
    if (zframe_send(frame, to, ZFRAME_DONTWAIT) == 0) return true;
    aTime_MSSleep(1);
  }
  zframe_destroy(frame);
  return false;
}

// A wait that a signal the program handles cut short (CZMQ reports it as "terminated",
// as it does an interrupt of the process, which the library leaves to the program).
// Called at once after zpoller_wait, with its errno.
bool sSignalled(zpoller_t* poller, int error) {
  return zpoller_terminated(poller) && error == EINTR && !zsys_interrupted;
}

// The frame toward the server that found its queue full, waiting for room.
struct Held {
  zframe_t* frame = nullptr;
  aTime until = 0;
  bool absent = false;   // the last one waited in vain: the server is taken for gone
};

// Sends a frame from the writer on to the server, or holds it when the server's queue
// is full (never while the server is taken for absent: then it is dropped).
void sToServer(ClientStream* s, zframe_t** frame, Held* held) {
  if (zframe_send(frame, s->server, ZFRAME_DONTWAIT) == 0) {
    held->absent = false;
    return;
  }
  if (held->absent) {
    zframe_destroy(frame);
    return;
  }
  held->frame = *frame;
  *frame = nullptr;
  held->until = aTime_GetMonotonicMSTicks() + aZMQSTREAM_HOLD_MS;
}

// The held frame once the server has room, or dropped once its time is up.
void sRetryHeld(ClientStream* s, Held* held) {
  if (zframe_send(&held->frame, s->server, ZFRAME_DONTWAIT) == 0) {
    held->absent = false;
    return;
  }
  if (aTime_GetMonotonicMSTicks() < held->until) return;
  zframe_destroy(&held->frame);
  held->absent = true;
}

// One event of the server socket's monitor: a connection made, or ended.
void sConnectionEvent(ClientStream* s) {
  zmsg_t* event = zmsg_recv(s->monitor);
  if (event == nullptr) return;
  zframe_t* head = zmsg_first(event);
  uint16_t kind = 0;
  if (head != nullptr && zframe_size(head) >= sizeof kind) std::memcpy(&kind, zframe_data(head), sizeof kind);
  zmsg_destroy(&event);
  if (kind != ZMQ_EVENT_CONNECTED && kind != ZMQ_EVENT_DISCONNECTED) return;
  if (s->held.load() && (kind == ZMQ_EVENT_DISCONNECTED || s->connection.load() != 0)) {
    s->lost = true;
    s->connection = 0;
    // The reader, waiting for a frame, learns it now: it wakes to find the stream lost.
    zframe_t* wake = zframe_new_empty();
    if (wake != nullptr) sSendBounded(&wake, s->incomingConnected);
    return;
  }
  if (s->lost.load()) return;
  s->connection = kind == ZMQ_EVENT_CONNECTED ? aStream_NewConnectionNumber() : 0;
}

void _broker_task(zsock_t* pipe, void* args) {
  ClientStream* s = static_cast<ClientStream*>(args);
  zsock_signal(pipe, 0);   // started
  // The writer's end comes last: while a frame is held, it is left out of the wait.
  enum { kPipe, kMonitor, kServer, kOutgoing, kItems };
  zmq_pollitem_t items[kItems] = {};
  items[kPipe].socket = zsock_resolve(pipe);
  items[kMonitor].socket = zsock_resolve(s->monitor);
  items[kServer].socket = zsock_resolve(s->server);
  items[kOutgoing].socket = zsock_resolve(s->outgoingConnected);
  for (zmq_pollitem_t& item : items) item.events = ZMQ_POLLIN;
  zsock_signal(pipe, kReady);
  Held held;
  for (;;) {
    // While a frame waits for room, the writer's next frames wait behind it (and the
    // writer, once their queue is full); the server's frames still come in.
    int wait = aZMQSTREAM_READ_WAIT_MS;
    if (held.frame != nullptr) {
      const aTime now = aTime_GetMonotonicMSTicks();
      const aTime left = held.until > now ? held.until - now : 0;
      if (left < static_cast<aTime>(wait)) wait = static_cast<int>(left);
    }
    items[kServer].events = static_cast<short>(ZMQ_POLLIN | (held.frame != nullptr ? ZMQ_POLLOUT : 0));
    for (zmq_pollitem_t& item : items) item.revents = 0;   // an item left out keeps none
    const int ready = zmq_poll(items, held.frame != nullptr ? kOutgoing : kItems, wait);
    const int error = errno;
    zSysInterruptHandler_process();
    if (ready < 0) {
      // A signal the program handles only woke the wait (CZMQ's poller would report it
      // as "terminated", as it does an interrupt of the process).
      if (error == EINTR && !zsys_interrupted) continue;
      break;
    }
    if (ready == 0 && zsys_interrupted) break;
    if (items[kPipe].revents & ZMQ_POLLIN) break;
    if (items[kMonitor].revents & ZMQ_POLLIN) sConnectionEvent(s);
    if (items[kServer].revents & ZMQ_POLLIN) {
      zframe_t* frame = zframe_recv(s->server);
      // Once lost, what comes is another connection's: no reply of the held one.
      if (s->lost.load()) zframe_destroy(&frame);
      if (frame != nullptr) sSendBounded(&frame, s->incomingConnected);
    }
    // Once lost, nothing more goes toward the server, held or new.
    if (s->lost.load()) zframe_destroy(&held.frame);
    if (held.frame != nullptr) {
      sRetryHeld(s, &held);
    } else if (items[kOutgoing].revents & ZMQ_POLLIN) {
      zframe_t* frame = zframe_recv(s->outgoingConnected);
      if (s->lost.load()) zframe_destroy(&frame);
      if (frame != nullptr) sToServer(s, &frame, &held);
    }
  }
  zframe_destroy(&held.frame);
  zsock_signal(pipe, 0);   // final
}

aErr _sZeroMQStreamGet(uint8_t* byte, void* reference) {
  ClientStream* s = sRecord(reference);
  if (s == nullptr || byte == nullptr) return aErrParam;
  std::lock_guard<std::mutex> reading(s->readLock);
  if (s->closed) return aErrIO;
  while (s->current == nullptr) {
    if (s->lost.load()) return aErrConnection;
    void* which = zpoller_wait(s->poller, aZMQSTREAM_READ_WAIT_MS);
    const bool signalled = which == nullptr && sSignalled(s->poller, errno);
    zSysInterruptHandler_process();
    if (which == nullptr) return zpoller_expired(s->poller) || signalled ? aErrNotReady : aErrUnknown;
    if (which != s->incomingBound) return aErrUnknown;
    zframe_t* frame = zframe_recv(s->incomingBound);
    if (frame == nullptr) return aErrIO;
    if (zframe_size(frame) == 0) {
      // An empty frame carries nothing (the broker's wake-up at a loss, or a server's);
      // kept as the current frame it would stall the stream for good.
      zframe_destroy(&frame);
      return s->lost.load() ? aErrConnection : aErrNotReady;
    }
    s->current = frame;
    s->cursor = 0;
    s->frameSize = zframe_size(frame);
  }
  *byte = zframe_data(s->current)[s->cursor++];
  if (s->cursor >= s->frameSize) {
    zframe_destroy(&s->current);
    s->cursor = 0;
    s->frameSize = 0;
  }
  return aErrNone;
}

// A frame partly handed out is input the reader must take before it waits.
bool _sZeroMQStreamPending(const void* reference) {
  ClientStream* s = sRecord(reference);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> reading(s->readLock);
  return s->current != nullptr;
}

aErr _sZeroMQStreamPut(const uint8_t*, void*) { return aErrUnimplemented; }

// One frame per device packet ([address][length][data]): a link server reads one packet
// per frame, so a pooled write of many packets must not go out as one frame. Bytes that
// do not make a whole packet go out as they are, in one frame.
aErr _sZeroMQStreamWrite(const uint8_t* data, uint64_t length, void* reference) {
  ClientStream* s = sRecord(reference);
  if (s == nullptr || (data == nullptr && length > 0)) return aErrParam;
  std::lock_guard<std::mutex> writing(s->writeLock);
  if (s->closed) return aErrIO;
  if (s->lost.load()) return aErrConnection;
  uint64_t at = 0;
  while (at < length) {
    uint64_t size = length - at;
    if (size >= 2 && 2u + data[at + 1] <= size) size = 2u + data[at + 1];
    zframe_t* frame = zframe_new(data + at, size);
    // Waits while the broker holds frames for a slower server (the hand-over's send
    // time-out). Whether or not the broker took it, the write is done: a lost request
    // shows as an unanswered one.
    if (frame != nullptr && zframe_send(&frame, s->outgoingBound, 0) != 0) zframe_destroy(&frame);
    at += size;
  }
  return aErrNone;
}

aErr _sZeroMQStreamDelete(void* reference) {
  Handle* handle = static_cast<Handle*>(reference);
  if (sRecord(handle) == nullptr) return aErrIO;
  handle->stream->close();
  aZSys_RemoveUser(handle->stream->token);
  delete handle;
  return aErrNone;
}

std::atomic<uint64_t> sEndpoints{0};

// A DEALER pair on a private in-process endpoint: bound end, connected end; queue, when
// not 0, bounds what the bound end's sends may queue ahead of the connected end.
aErr sMakePair(const char* direction, int queue, zsock_t** bound, zsock_t** connected) {
  *bound = zsock_new(ZMQ_DEALER);
  *connected = zsock_new(ZMQ_DEALER);
  if (*bound == nullptr || *connected == nullptr) return aErrMemory;
  if (queue != 0) {
    zsock_set_sndhwm(*bound, queue);
    zsock_set_rcvhwm(*connected, queue);
  }
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "inproc://tallowick-client-%llu-%s",
                static_cast<unsigned long long>(sEndpoints.fetch_add(1)), direction);
  if (zsock_bind(*bound, "%s", endpoint) != 0) return aErrConnection;
  if (zsock_connect(*connected, "%s", endpoint) != 0) return aErrConnection;
  return aErrNone;
}

uint64_t _sZeroMQStreamConnection(const void* reference) {
  const ClientStream* s = sRecord(reference);
  return s != nullptr && !s->lost.load() ? s->connection.load() : 0;
}

void _sZeroMQStreamHold(void* reference, bool hold) {
  ClientStream* s = sRecord(reference);
  if (s != nullptr) s->held = hold;
}

// A read waits by itself (up to a second): there is no descriptor to wait on. A write
// waits at most its hand-over's bound (aZMQSTREAM_HOLD_MS, while the broker holds a
// frame for a server that takes nothing), so a caller may write in the writer's place.
const aStreamOps kClientOps = {_sZeroMQStreamGet,    _sZeroMQStreamPut,     _sZeroMQStreamWrite,
                               _sZeroMQStreamDelete, _sZeroMQStreamPending, /*waitDescriptor*/ nullptr,
                               /*promptWrites*/ true, _sZeroMQStreamConnection, _sZeroMQStreamHold};

// inProcess: through the server's in-process endpoint for (address, port) instead of TCP.
aErr sCreate(ClientStream& s, uint32_t address, uint16_t port, bool inProcess) {
  // ZeroMQ would accept either and wait for ever: no server can be there.
  if (address == 0 || port == 0) return aErrConnection;
  // The writer's frames wait in a short queue on their way to the broker: while the
  // broker holds one for a slower server, the writer waits too (up to the same bound),
  // rather than piling up frames that a server coming late would receive in a burst.
  aErr e = sMakePair("out", kWriterQueue, &s.outgoingBound, &s.outgoingConnected);
  if (e == aErrNone) zsock_set_sndtimeo(s.outgoingBound, aZMQSTREAM_HOLD_MS);
  if (e == aErrNone) e = sMakePair("in", 0, &s.incomingBound, &s.incomingConnected);
  if (e != aErrNone) return e;
  s.server = zsock_new(ZMQ_DEALER);
  if (s.server == nullptr) return aErrMemory;
  zsock_set_sndhwm(s.server, aZMQSTREAM_SERVER_QUEUE);
  zsock_set_linger(s.server, 0);
  // Watched from before its first connection, so that every one is counted.
  char events[64];
  std::snprintf(events, sizeof events, "inproc://tallowick-client-%llu-events",
                static_cast<unsigned long long>(sEndpoints.fetch_add(1)));
  if (zmq_socket_monitor(zsock_resolve(s.server), events, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0)
    return aErrConnection;
  s.monitor = zsock_new(ZMQ_PAIR);
  if (s.monitor == nullptr) return aErrMemory;
  if (zsock_connect(s.monitor, "%s", events) != 0) return aErrConnection;
  if (inProcess) {
    char own[aZMQSTREAM_ENDPOINT_SIZE];
    aZMQStream_InProcessEndpoint(address, port, own, sizeof own);
    if (zsock_connect(s.server, "%s", own) != 0) return aErrConnection;
    s.connection = aStream_NewConnectionNumber();
  } else {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return aErrConnection;
    if (zsock_connect(s.server, "tcp://%s:%u", text, static_cast<unsigned>(port)) != 0) return aErrConnection;
  }
  s.poller = zpoller_new(s.incomingBound, nullptr);
  if (s.poller == nullptr) return aErrMemory;
  s.broker = aZActor_New(_broker_task, &s);
  if (s.broker == nullptr) return aErrMemory;
  if (zsock_wait(s.broker) != kReady) {
    aZActor_Destroy(&s.broker);   // it has ended already
    return aErrMemory;
  }
  return aErrNone;
}

}  // namespace

namespace {

aErr sCreateStream(uint32_t address, uint16_t port, bool inProcess, aStream** stream) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  if (aZSys_Exiting()) return aErrResource;
  aZSys_Init();
  auto record = std::make_shared<ClientStream>();
  const aErr e = sCreate(*record, address, port, inProcess);
  if (e != aErrNone) return e;   // the record's destructor releases what was made
  Handle* handle = new (std::nothrow) Handle{record};
  if (handle == nullptr) return aErrMemory;
  *stream = aStream_CreateWith(kClientOps, handle);
  if (*stream == nullptr) {
    delete handle;
    return aErrResource;
  }
  // From now on the exit handler can close it if the program ends with it alive.
  record->token = aZSys_AddUser(record);
  return aErrNone;
}

}  // namespace

void aZMQStream_InProcessEndpoint(uint32_t address, uint16_t port, char* out, size_t size) {
  std::snprintf(out, size, "inproc://tallowick-server-%08x-%u", static_cast<unsigned>(ntohl(address)),
                static_cast<unsigned>(port));
}

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
  return sCreateStream(address, port, false, stream);
}

aErr aStream_CreateOwnClient(uint32_t address, uint16_t port, aStream** stream) {
  return sCreateStream(address, port, true, stream);
}
