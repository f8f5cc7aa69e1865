#include "stack/IdStack.h"

#include <windows.h>

#include "stack/IdStackWinsock.h"

namespace {

// Only the NT family's socket library sends files in the kernel.
bool OnNTFamily() {
    OSVERSIONINFOA Info{};
    Info.dwOSVersionInfoSize = sizeof(Info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!::GetVersionExA(&Info)) return false;
#pragma GCC diagnostic pop
    return Info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

}  // namespace

TIdFastFileSender FastFileSender = OnNTFamily() ? &TransmitWholeFile : nullptr;

std::unique_ptr<TIdStack> CreatePlatformStack() { return std::make_unique<TIdStackWinsock>(); }
