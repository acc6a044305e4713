#pragma once
// The local ends (address and port) of this process's own client-stream connections, as
// long as each stands. A link server in this process spares them when it must end
// connections past its cap: the program that holds a device link reads its module
// through a client link of its own to its own server, and a crowd of other clients must
// not push that connection out (idle between reads, it would be the longest idle one).
// An end is an address and port of this host's that no other socket holds meanwhile, so
// no other client can pass for it.
#include <cstdint>

// address and port in network byte order.
void aOwnClientEnds_Add(uint32_t address, uint16_t port);
void aOwnClientEnds_Remove(uint32_t address, uint16_t port);
bool aOwnClientEnds_Has(uint32_t address, uint16_t port);
