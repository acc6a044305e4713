// The link server's broker actor: takes the clients' frames from the frontend, gives the
// worker one request at a time from the clients in turn, sends each answer to the
// connection whose request it answers, fans stream batches out to the clients that
// enabled streaming, and answers discovery beacons.
//
// Its own record (Broker below) is made and destroyed on its thread: the frontend, its
// door (aServerDoor.h) and the turns of newcomers past the cap (aServerAdmission.h), its
// monitor, the broker ends of the worker and stream pairs, the clients
// (aServerClients.h) and the beacon state. Commands come on its pipe: the flush signal,
// and anything else ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "common/server/aServerAdmission.h"
#include "common/server/aServerClients.h"
#include "common/server/aServerDescriptors.h"
#include "common/server/aServerDoor.h"
#include "common/server/aServerMemory.h"
#include "common/server/aServerRecord.h"
#include "common/transport/aZMQStream.h"
#include "common/transport/zSysInterruptHandler.h"

namespace aserver {

namespace {

constexpr int kIdleWaitMs = 1000;
// While clients stream, the broker looks at the batch's age this often.
constexpr int kStreamingWaitMs = aSERVER_BATCH_AGE_MS / 2;
// Frames taken from the frontend per pass, so that answers and batches are not kept
// waiting behind a flood.
constexpr int kIntakePerPass = 64;
// A monitor event's first frame: the event (16 bits) and its value (32 bits).
constexpr size_t kEventSize = 6;

std::atomic<uint64_t> sMonitors{0};

zsock_t* sSocket(int type) {
  zsock_t* socket = zsock_new(type);
  // Closing never waits for peers that are gone.
  if (socket != nullptr) zsock_set_linger(socket, 0);
  return socket;
}

std::string sText(zmq_msg_t* frame) {
  return std::string(static_cast<const char*>(zmq_msg_data(frame)), zmq_msg_size(frame));
}

// The next frame of socket into *frame (initialised here), with zmq_msg_recv's flags;
// false, with nothing left to close, when there was none.
bool sFrame(void* socket, zmq_msg_t* frame, int flags) {
  zmq_msg_init(frame);
  if (zmq_msg_recv(frame, socket, flags) >= 0) return true;
  zmq_msg_close(frame);
  return false;
}

// Reads and drops the rest of a message.
void sSkipRest(void* socket, bool more) {
  zmq_msg_t extra;
  while (more && sFrame(socket, &extra, 0)) {
    more = zmq_msg_more(&extra) != 0;
    zmq_msg_close(&extra);
  }
}

// Who is at the other end of an accepted descriptor, as it was when the monitor
// reported it: before the broker ends a connection itself, the descriptor must still be
// that connection (descriptors are reused at once, and one the broker ended by mistake
// could be the device link's own).
struct Peer {
  sockaddr_in local{};
  sockaddr_in remote{};
};

bool sSameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor's addresses, when it is a TCP/IPv4 socket.
bool sAddresses(int fd, Peer* peer) {
  socklen_t size = sizeof peer->local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&peer->local), &size) != 0 || size != sizeof peer->local ||
      peer->local.sin_family != AF_INET)
    return false;
  size = sizeof peer->remote;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer->remote), &size) == 0 && size == sizeof peer->remote &&
         peer->remote.sin_family == AF_INET;
}

class Broker {
 public:
  explicit Broker(aServer* s);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  bool ready() const { return ready_; }
  void run(zsock_t* pipe);

 private:
  aServer* s_;
  zsock_t* frontend_ = nullptr;   // ROUTER: the clients
  zsock_t* monitor_ = nullptr;    // PAIR: the frontend's connections coming and going
  zsock_t* worker_ = nullptr;     // DEALER, bound: requests out, answers back
  zsock_t* stream_ = nullptr;     // DEALER, bound: batches from the stream filter
  bool monitoring_ = false;
  bool ready_ = false;
  aServerClients clients_;
  aServerBeacon beacon_;
  aServerGiveBack giveBack_;
  bool workerBusy_ = false;       // a request is at the worker: its answer comes first
  sockaddr_in frontendAddress_{};   // where the frontend listens
  std::unordered_map<int, Peer> peers_;   // the frontend's connections, by descriptor
  aServerConnectionShare share_;
  // The connections the descriptors allow (places_), shared: served places and
  // provisional ones. servedCap_ keeps provisionalPlaces_ of them for newcomers while a
  // served connection may give way; while none may, served connections take them too.
  size_t places_ = aSERVER_MAX_CONNECTIONS;
  size_t servedCap_ = aSERVER_MAX_CONNECTIONS;
  size_t provisionalPlaces_ = 0;
  aServerDoor door_;
  aServerAdmission admission_;
  aTime admissionAt_ = 0;   // when the turns want the next look (0: no time set)
  double giveWays_ = aSERVER_GIVE_WAY_PER_SECOND;   // connections that may give way before more come
  aTime giveWaysAt_ = 0;

  bool configureFrontend();
  bool bindFrontend();
  void readMonitor();
  void keepWithinCap();
  bool servedFull() const;
  bool placeLeft() const;
  size_t provisionalRoom() const;
  bool mayGiveWay(aTime now) const;
  bool giveWay();
  void end(int fd);
  void tick(aTime now);
  void turn(aTime now);
  void takeIn(uint64_t connection);
  void catchUp();
  bool intakeOne();
  void dispatch();
  void answers();
  void batches();
  bool sendToClient(const std::string& identity, const void* data, size_t size, bool* gone);
};

Broker::Broker(aServer* s) : s_(s) {
  frontend_ = sSocket(ZMQ_ROUTER);
  worker_ = sSocket(ZMQ_DEALER);
  stream_ = sSocket(ZMQ_DEALER);
  monitor_ = sSocket(ZMQ_PAIR);
  if (frontend_ == nullptr || worker_ == nullptr || stream_ == nullptr || monitor_ == nullptr) return;
  if (!configureFrontend()) return;
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "inproc://tallowick-server-monitor-%llu",
                static_cast<unsigned long long>(sMonitors.fetch_add(1)));
  // Watched before it is bound, so that no connection goes unseen. Events are never
  // held back at the monitor's queue (its receiving end has no bound).
  monitoring_ = zmq_socket_monitor(zsock_resolve(frontend_), endpoint, ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) == 0;
  zsock_set_rcvhwm(monitor_, 0);
  if (!monitoring_ || zsock_connect(monitor_, "%s", endpoint) != 0) return;
  if (!bindFrontend()) return;
  if (zsock_bind(worker_, "%s", s->syncEndpoint.c_str()) != 0) return;
  if (zsock_bind(stream_, "%s", s->streamEndpoint.c_str()) != 0) return;
  s->frontendPort = door_.port();
  ready_ = true;
}

// The frontend listens on the door's socket, and on the in-process endpoint through
// which the program that holds the server reads its module.
bool Broker::bindFrontend() {
  const uint32_t address = s_->localOnly ? htonl(INADDR_LOOPBACK) : s_->interfaceAddress;
  if (!door_.open(address, SOMAXCONN)) return false;
  frontendAddress_.sin_family = AF_INET;
  frontendAddress_.sin_port = htons(door_.port());
  frontendAddress_.sin_addr.s_addr = address;
  void* frontend = zsock_resolve(frontend_);
  // ZeroMQ copies its options into a listener when it binds it: the descriptor is taken
  // for this bind only.
  int fd = door_.listener();
  if (zmq_setsockopt(frontend, ZMQ_USE_FD, &fd, sizeof fd) != 0) return false;
  const std::string endpoint = "tcp://" + s_->frontendHost + ":" + std::to_string(door_.port());
  const int bound = zmq_bind(frontend, endpoint.c_str());
  fd = -1;
  zmq_setsockopt(frontend, ZMQ_USE_FD, &fd, sizeof fd);
  if (bound != 0) return false;
  door_.handedOver();
  char own[aZMQSTREAM_ENDPOINT_SIZE];
  aZMQStream_InProcessEndpoint(address, door_.port(), own, sizeof own);
  if (zsock_bind(frontend_, "%s", own) != 0) return false;
  const size_t room = std::min<size_t>(aServerConnectionShare::measureRoom(), aSERVER_MAX_CONNECTIONS);
  provisionalPlaces_ = std::max<size_t>(1, std::min<size_t>(room / aSERVER_PROVISIONAL_SHARE, aSERVER_MAX_PROVISIONAL));
  servedCap_ = room - provisionalPlaces_;
  places_ = room;
  return true;
}

Broker::~Broker() {
  if (monitoring_) zmq_socket_monitor(zsock_resolve(frontend_), nullptr, 0);
  zsock_destroy(&monitor_);
  zsock_destroy(&stream_);
  zsock_destroy(&worker_);
  zsock_destroy(&frontend_);
}

// The per-connection bounds of the frontend, on which the memory a connection may cost
// rests: what the frontend holds for one connection ahead of the broker, and the longest
// frame it takes (a longer one ends its connection). Read back: a server whose bounds
// did not take does not start.
bool Broker::configureFrontend() {
  // A send to a client that is gone fails at once instead of vanishing, so that the
  // broker can drop it as a subscriber.
  zsock_set_router_mandatory(frontend_, 1);
  zsock_set_rcvhwm(frontend_, aSERVER_FRONTEND_QUEUE);
  zsock_set_maxmsgsize(frontend_, aSERVER_FRONTEND_FRAME);
  return zsock_rcvhwm(frontend_) == aSERVER_FRONTEND_QUEUE && zsock_maxmsgsize(frontend_) == aSERVER_FRONTEND_FRAME;
}

// The frontend's connections that came and went since the last look; then, past the
// places, provisional connections go.
void Broker::readMonitor() {
  void* monitor = zsock_resolve(monitor_);
  bool arrived = false;
  for (;;) {
    zmq_msg_t event;
    if (!sFrame(monitor, &event, ZMQ_DONTWAIT)) break;
    if (zmq_msg_size(&event) == kEventSize) {
      uint16_t what = 0;
      uint32_t value = 0;
      std::memcpy(&what, zmq_msg_data(&event), sizeof what);
      std::memcpy(&value, static_cast<const uint8_t*>(zmq_msg_data(&event)) + sizeof what, sizeof value);
      const int fd = static_cast<int>(value);
      if (what == ZMQ_EVENT_ACCEPTED) {
        clients_.accepted(fd, servedFull());
        arrived = true;
        // Only a descriptor that is still a connection to the frontend is one the
        // broker may end later.
        Peer peer;
        if (sAddresses(fd, &peer) && sSameAddress(peer.local, frontendAddress_)) {
          peers_[fd] = peer;
        } else {
          peers_.erase(fd);
        }
      }
      if (what == ZMQ_EVENT_DISCONNECTED) {
        clients_.ended(fd);
        peers_.erase(fd);
      }
    }
    const bool more = zmq_msg_more(&event) != 0;
    zmq_msg_close(&event);
    sSkipRest(monitor, more);   // the endpoint
  }
  share_.set(clients_.connectionCount());
  // Every report read so far is taken in first: the connection that gives way is
  // chosen from what is live now.
  if (arrived) keepWithinCap();
}

// Provisional connections beyond their places (they came while the door was shutting)
// go, the oldest first: it had the longest time to ask. When the process's servers
// together are past the room of its descriptors, served connections that may give way
// do too.
void Broker::keepWithinCap() {
  while (clients_.provisionalCount() > provisionalRoom() ||
         (aServerConnectionShare::processOver() && clients_.provisionalCount() > 0))
    end(clients_.endOldestProvisional());
  while (aServerConnectionShare::processOver() && giveWay()) {
  }
}

// Full: newcomers wait in the line (the door is shut) and are let in by turns.
bool Broker::servedFull() const {
  return clients_.servedCount() >= servedCap_ || aServerConnectionShare::processFull();
}

// A newcomer that asks while the served places are full keeps the place it has, without
// anyone giving way to it, while the served leave one among all the places.
bool Broker::placeLeft() const {
  return clients_.servedCount() < places_ && !aServerConnectionShare::processOver();
}

// The places the served connections leave to provisional ones: those kept for newcomers,
// fewer where served connections took them while none could give way.
size_t Broker::provisionalRoom() const {
  const size_t served = clients_.servedCount();
  return served < places_ ? places_ - served : 0;
}

bool Broker::mayGiveWay(aTime now) const { return giveWays_ >= 1 && clients_.mayGiveWayAt() <= now; }

// The longest idle served connection that may give way does, within the give-way rate;
// false when none may.
bool Broker::giveWay() {
  if (giveWays_ < 1) return false;
  const int fd = clients_.giveWay();
  if (fd < 0) return false;
  giveWays_ -= 1;
  end(fd);
  return true;
}

// The clock of a pass: the clients' time, and the give-way rate's allowance.
void Broker::tick(aTime now) {
  clients_.at(now);
  if (now > giveWaysAt_) {
    giveWays_ += static_cast<double>(now - giveWaysAt_) * aSERVER_GIVE_WAY_PER_SECOND / 1000.0;
    if (giveWays_ > aSERVER_GIVE_WAY_PER_SECOND) giveWays_ = aSERVER_GIVE_WAY_PER_SECOND;
  }
  giveWaysAt_ = now;
}

// The turns of the newcomers past the cap: provisional connections whose grace is over
// go, those in the line are let go, and the door opens or shuts.
void Broker::turn(aTime now) {
  // Served connections that took the places kept for newcomers, while none could give
  // way, give them back as soon as some may and newcomers wait in the line. (The line is
  // asked last: it is a system call, and busy clients make this pass often.)
  while (clients_.servedCount() > servedCap_ && mayGiveWay(now) && door_.waiting() > 0 && giveWay()) {
  }
  aServerAdmission::Seen seen;
  seen.servedFull = servedFull();
  seen.mayAdmit = mayGiveWay(now) || placeLeft();
  seen.provisional = clients_.provisionalCount();
  // No place is free while the process's descriptors are all taken.
  seen.places = aServerConnectionShare::processFull() ? seen.provisional : provisionalRoom();
  const aServerAdmission::Steps steps = admission_.step(now, seen);
  if (steps.expire)
    for (int fd : clients_.expireProvisional()) end(fd);
  if (steps.release > 0) door_.release(steps.release);
  door_.letIn(steps.open, now);
  admissionAt_ = steps.wakeAt;
}

// A provisional connection asks: it is admitted, and when the served places are full,
// the longest idle connection that may give way gives way; when none may, it keeps the
// place it has while one is left (the served take the places kept for newcomers), and
// else it is refused (ended), and its frame goes with it.
void Broker::takeIn(uint64_t connection) {
  if (servedFull() && !giveWay() && !placeLeft()) {
    end(clients_.refuse(connection));
    return;
  }
  clients_.admit(connection);
}

// Every connection the broker gives up on ends this way, once the clients' record of it
// has ended (fd: the descriptor the record gave back, -1 for none): its descriptor, and
// the process's count. ZeroMQ owns the descriptor: it is only shut down (ZeroMQ sees
// the end, reports it and closes it itself), and only while it is still the connection
// the monitor reported.
void Broker::end(int fd) {
  auto it = peers_.find(fd);
  if (it != peers_.end()) {
    Peer now;
    if (sAddresses(fd, &now) && sSameAddress(now.local, it->second.local) && sSameAddress(now.remote, it->second.remote))
      shutdown(fd, SHUT_RDWR);
    peers_.erase(it);
  }
  share_.set(clients_.connectionCount());
}

// Before anything goes to a client: the frontend takes in what happened to its
// connections, and the monitor's account of it is read. A connection that ended before
// this has been reported, and its answers are dropped.
void Broker::catchUp() {
  int events = 0;
  size_t size = sizeof events;
  zmq_getsockopt(zsock_resolve(frontend_), ZMQ_EVENTS, &events, &size);
  readMonitor();
}

// One message to a client through the frontend, never waiting. False when it did not
// go; *gone when the client is no longer connected.
bool Broker::sendToClient(const std::string& identity, const void* data, size_t size, bool* gone) {
  void* frontend = zsock_resolve(frontend_);
  *gone = false;
  if (zmq_send(frontend, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
    *gone = errno == EHOSTUNREACH;
    return false;
  }
  // The rest of a message whose first frame went cannot fail on a full queue.
  return zmq_send(frontend, data, size, ZMQ_DONTWAIT) >= 0;
}

// One frame from the frontend; false when there was none.
bool Broker::intakeOne() {
  void* frontend = zsock_resolve(frontend_);
  zmq_msg_t identity, body;
  if (!sFrame(frontend, &identity, ZMQ_DONTWAIT)) return false;
  bool whole = zmq_msg_more(&identity) != 0 && sFrame(frontend, &body, 0);
  if (!whole) zmq_msg_init(&body);   // closed below either way
  if (whole) {
    const bool more = zmq_msg_more(&body) != 0;
    // Anything more than one packet frame makes the message malformed: dropped whole.
    sSkipRest(frontend, more);
    whole = !more;
  }
  if (whole) {
    // The connection it came on, by its descriptor. The monitor's reports are read
    // first: a descriptor is reused as soon as its connection has ended, and the report
    // of that end and of the new connection leave before the new connection's first
    // frame does.
    const int fd = zmq_msg_get(&body, ZMQ_SRCFD);
    readMonitor();
    const std::string client = sText(&identity);
    const uint64_t connection = clients_.connectionOn(fd);
    if (clients_.isProvisional(connection)) takeIn(connection);
    aPacket refusal;
    const aServerTaken taken = clients_.take(connection, client,
                                             static_cast<const uint8_t*>(zmq_msg_data(&body)), zmq_msg_size(&body), &refusal);
    if (taken == aServerTaken::writeRefused) {
      // The client hears at once that its write will not be done.
      uint8_t frame[aPACKET_MAX_WIRE];
      bool gone = false;
      catchUp();
      sendToClient(client, frame, _aPacket_To_zFrame(&refusal, frame), &gone);
    }
  }
  zmq_msg_close(&body);
  zmq_msg_close(&identity);
  return true;
}

// The worker takes the next request in turn, when it has none. A request the server
// answers itself is answered in its turn, and the next one follows.
void Broker::dispatch() {
  void* worker = zsock_resolve(worker_);
  aServerRequest request;
  while (!workerBusy_ && clients_.next(&request)) {
    if (!request.answer.empty()) {
      catchUp();
      bool gone = false;
      for (size_t i = 0; !gone && clients_.wanted(request.ticket) && i < request.answer.size(); i++) {
        uint8_t frame[aPACKET_MAX_WIRE];
        sendToClient(request.identity, frame, _aPacket_To_zFrame(&request.answer[i], frame), &gone);
      }
      clients_.done();
      continue;
    }
    uint8_t ticket[kServerTicketSize];
    _encodeTicket(request.ticket, ticket);
    // The worker has nothing else queued, so its end takes the message whole.
    bool sent = zmq_send(worker, request.identity.data(), request.identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0;
    sent = sent && zmq_send(worker, ticket, sizeof ticket, request.packets.empty() ? 0 : ZMQ_SNDMORE) >= 0;
    for (size_t i = 0; sent && i < request.packets.size(); i++) {
      uint8_t frame[aPACKET_MAX_WIRE];
      const size_t size = _aPacket_To_zFrame(&request.packets[i], frame);
      sent = zmq_send(worker, frame, size, i + 1 < request.packets.size() ? ZMQ_SNDMORE : 0) >= 0;
    }
    workerBusy_ = sent;
    // A request the worker's end would not take is dropped; the next client's turn.
    if (!sent) clients_.done();
  }
}

// The worker's answers, each to the connection its envelope names.
void Broker::answers() {
  void* worker = zsock_resolve(worker_);
  for (;;) {
    zmq_msg_t identity;
    if (!sFrame(worker, &identity, ZMQ_DONTWAIT)) break;
    workerBusy_ = false;
    clients_.done();
    const std::string client = sText(&identity);
    bool more = zmq_msg_more(&identity) != 0;
    zmq_msg_close(&identity);
    aServerTicket ticket;
    bool wanted = false;
    zmq_msg_t frame;
    if (more && sFrame(worker, &frame, 0)) {
      more = zmq_msg_more(&frame) != 0;
      if (_decodeTicket(zmq_msg_data(&frame), zmq_msg_size(&frame), &ticket)) {
        catchUp();
        wanted = clients_.wanted(ticket);
      }
      zmq_msg_close(&frame);
    }
    while (more && sFrame(worker, &frame, 0)) {
      more = zmq_msg_more(&frame) != 0;
      bool gone = false;
      if (wanted) sendToClient(client, zmq_msg_data(&frame), zmq_msg_size(&frame), &gone);
      wanted = wanted && !gone;
      zmq_msg_close(&frame);
    }
  }
  dispatch();
}

// Stream batches, each to every subscriber; a subscriber that is gone leaves.
void Broker::batches() {
  void* stream = zsock_resolve(stream_);
  for (;;) {
    zmq_msg_t batch;
    if (!sFrame(stream, &batch, ZMQ_DONTWAIT)) return;
    catchUp();
    clients_.eachSubscriber([&](const std::string& identity) {
      bool gone = false;
      sendToClient(identity, zmq_msg_data(&batch), zmq_msg_size(&batch), &gone);
      return !gone;
    });
    zmq_msg_close(&batch);
  }
}

void Broker::run(zsock_t* pipe) {
  enum { kPipe, kMonitor, kWorker, kFrontend, kStream, kBeacon };
  zmq_pollitem_t items[6] = {};
  items[kPipe].socket = zsock_resolve(pipe);
  items[kMonitor].socket = zsock_resolve(monitor_);
  items[kWorker].socket = zsock_resolve(worker_);
  items[kFrontend].socket = zsock_resolve(frontend_);
  items[kStream].socket = zsock_resolve(stream_);
  const bool beacon = s_->discoveryIsBeacon && s_->discovery != nullptr;
  if (beacon) items[kBeacon].socket = zsock_resolve(s_->discovery);
  for (zmq_pollitem_t& item : items) item.events = ZMQ_POLLIN;
  const int count = beacon ? 6 : 5;
  for (;;) {
    const aTime now = aTime_GetMonotonicMSTicks();
    tick(now);
    turn(now);
    int wait = giveBack_.waitMs(clients_.subscriberCount() == 0 ? kIdleWaitMs : kStreamingWaitMs, now);
    if (admissionAt_ != 0)
      wait = static_cast<int>(std::min<aTime>(static_cast<aTime>(wait), admissionAt_ > now ? admissionAt_ - now : 1));
    const int ready = zmq_poll(items, count, wait);
    zSysInterruptHandler_process();
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || zsys_interrupted) break;
    if (items[kPipe].revents & ZMQ_POLLIN) {
      zmsg_t* message = zmsg_recv(pipe);
      const int signal = message != nullptr ? zmsg_signal(message) : -1;
      zmsg_destroy(&message);
      if (signal != kServerFlushSignal) break;
      clients_.flush();
    }
    if (items[kMonitor].revents & ZMQ_POLLIN) readMonitor();
    // Answers first: each frees the worker for the next client in turn.
    if (items[kWorker].revents & ZMQ_POLLIN) answers();
    if (items[kFrontend].revents & ZMQ_POLLIN) {
      int taken = 0;
      while (taken < kIntakePerPass && intakeOne()) taken++;
      dispatch();
    }
    if (items[kStream].revents & ZMQ_POLLIN) batches();
    if (beacon && (items[kBeacon].revents & ZMQ_POLLIN)) _serverWorker_broker_beacon(s_, beacon_);
    _serverBeaconSilencing(s_, beacon_);
    _serverSendAgedBatch(s_);
    giveBack_.pass(clients_.held(), aTime_GetMonotonicMSTicks());
  }
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* args) {
  aServer* s = static_cast<aServer*>(args);
  zsock_signal(pipe, kServerReady);   // started
  std::unique_ptr<Broker> self(new (std::nothrow) Broker(s));
  if (!self || !self->ready()) {
    self.reset();
    zsock_signal(pipe, kServerFailed);
    return;
  }
  zsock_signal(pipe, kServerReady);
  self->run(pipe);
  self.reset();
  zsock_signal(pipe, kServerReady);   // final
}

}  // namespace aserver
