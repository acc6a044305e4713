#pragma once
// How the library's CZMQ actors start and end: its own (the link server's broker, worker
// and multicast responder, the client stream's broker) and CZMQ's beacon, which the
// discoveries and the link server start. Every actor of the library is started by
// aZActor_New and ended by aZActor_Destroy or aZActor_Stop; nothing else calls
// zactor_new or zactor_destroy.
//
// Why: CZMQ's actor threads are detached, and zactor_destroy returns as soon as the
// actor's thread has given its last signal, before that thread has closed its end of the
// actor's pipe. A program that ends at that moment meets CZMQ's exit handler, which waits
// only 200 ms for open sockets before it closes them itself, under the thread that still
// uses them ("dangling 'PAIR' socket created at src/zsys.c:603", then an abort in
// libzmq): on a busy machine 200 ms is not enough. So an actor's thread marks its own
// end after CZMQ is done with it (a thread-local object's destructor, which runs once
// the thread's function has returned), and the destroy waits for that mark, bounded by
// aZACTOR_END_WAIT_MS. Once a destroy returns, the actor's thread holds no socket.
//
// The mark also lets ThreadSanitizer see the end of the thread, which CZMQ hides (the
// thread is detached): freeing what the actor used after its destroy is not taken for a
// race.
#include <czmq.h>

// The longest wait of aZActor_Destroy for the actor's thread to end.
#define aZACTOR_END_WAIT_MS 2000

// Starts an actor running body(pipe, args) (a body of the library's, or CZMQ's zbeacon)
// and returns when it has given its first signal, as zactor_new does.
zactor_t* aZActor_New(zactor_fn* body, void* args);
// zactor_destroy ("$TERM", then the actor's last signal), then waits, at most
// aZACTOR_END_WAIT_MS, until the actor's thread is done with CZMQ. Clears the pointer;
// nothing for a null actor.
void aZActor_Destroy(zactor_t** actor);
// The stop protocol of the library's own actors: the creator sends the actor a signal on
// its pipe (status 0), which ends the actor's loop, and waits for its answer, both waits
// bounded; then aZActor_Destroy.
void aZActor_Stop(zactor_t** actor);
