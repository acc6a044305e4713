#pragma once
// The byte stream of a client link: an aStream whose bytes go to and come from a link
// server's ROUTER frontend over ZeroMQ. One write is one frame per device packet; each
// frame from the server is read out byte by byte, in order.
//
// ZeroMQ sockets must not be shared between threads, and three take part: the link's
// writer thread, its reader thread and the stream's own broker actor. The broker alone
// owns the socket toward the server; the writer hands frames to it, and it hands the
// server's frames to the reader, through two socket pairs on private in-process
// endpoints that no other process can join.
#include <cstddef>
#include <cstdint>

#include "common/aErr.h"
#include "common/aStream.h"

// Longest wait of one read for a frame from the server.
#define aZMQSTREAM_READ_WAIT_MS 1000
// Frames waiting for a server that is not (yet) there are bounded: what a later server on
// the same address and port would receive in a burst is at most about this many (more
// than the largest pooled write, 136 packets).
#define aZMQSTREAM_SERVER_QUEUE 256
// A frame that finds that queue full waits this long at most for room, and its writer
// with it (once the writer's own queue of 8 frames behind it is full, a write blocks,
// for as long): a server that is there but slower than the writes takes every frame.
// One that takes nothing in that time is taken for absent: that frame, and every later
// one that finds the queue full, is dropped at once, until the queue has room again. A
// write returns aErrNone in every case: a dropped frame shows as an unanswered request.
// So toward a server that is not there, the first frames wait in the queue (for a server
// that may come there), the next write blocks up to this long once, and the rest are
// dropped.
#define aZMQSTREAM_HOLD_MS 1000

// address: the link server's IPv4 address in network byte order; port its frontend's TCP
// port. aErrParam for a null stream pointer; aErrMemory when a socket, the poller or the
// broker cannot be made; aErrConnection when a bind or connect fails; aErrResource when
// the aStream cannot be made. *stream is null on failure and nothing stays allocated.
// A server that does not listen is no failure: the connection is made in the background.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);
// The same for the program that holds the link server at (address, port): through the
// server's in-process endpoint, a path no other process can take. The connection has no
// descriptor, so the server neither counts it among its connections nor ever ends it, and
// it is one connection for the stream's whole life.
aErr aStream_CreateOwnClient(uint32_t address, uint16_t port, aStream** stream);
// The in-process endpoint of the link server at (address, port), which the server binds
// beside its TCP frontend.
#define aZMQSTREAM_ENDPOINT_SIZE 64
void aZMQStream_InProcessEndpoint(uint32_t address, uint16_t port, char* out, size_t size);
