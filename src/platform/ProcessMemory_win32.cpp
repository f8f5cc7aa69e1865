#include "platform/ProcessMemory.h"

#include <windows.h>

void ReturnFreedMemory() noexcept {
    // Coalesces the process heap's free blocks and gives whole free pages back.
    HeapCompact(GetProcessHeap(), 0);
}
