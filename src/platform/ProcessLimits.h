// ProcessLimits.h - how many connections this process can hold at once.
#pragma once

/// A bound on the connections a thread-per-connection server of this process can serve at
/// once without running out of what each one costs: on Linux its descriptors (two per
/// connection, its socket and its wake channel, out of the soft limit less a reserve for
/// the program's own files, sockets and the client side of its calls); in the 32-bit
/// Windows program its threads (the address space holds only so
/// many thread stacks). At least 16.
int ConnectionCapacity();
