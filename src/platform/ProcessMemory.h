// ProcessMemory.h - giving memory back to the system.
#pragma once

/// Hands the memory freed since the program started back to the system where the
/// allocator keeps it for reuse: after a burst of connections is over, the program
/// shrinks back to about its idle size instead of holding the burst's peak for good.
/// Costs a walk over the free memory; meant for the moments when the program has just
/// gone idle, not for a busy path.
void ReturnFreedMemory() noexcept;
