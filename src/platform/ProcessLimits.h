// ProcessLimits.h - how many connections this process can hold at once.
#pragma once

/// A bound on the connections a server of this process can hold open at once without
/// running out of what each one costs: its sockets (two per connection, its socket and its
/// wake channel; on Linux out of the descriptors' soft limit less a reserve for the
/// program's own files, sockets and the client side of its calls). At least 16.
int ConnectionCapacity();
/// A bound on the threads serving connections this process can run at once: on Linux the
/// same as ConnectionCapacity (every served connection holds its descriptors); in the
/// 32-bit Windows program what the address space holds of thread stacks, far fewer than
/// the connections it can hold. At least 16.
int ThreadCapacity();
