#include "stack/IdStack.h"

#include "stack/IdStackPosix.h"

// The platform's whole-file send is not used: its partial failures cannot be
// told apart from success under the 0-on-failure contract, while the copying
// path reports them. Connections therefore send files by reading them.
TIdFastFileSender FastFileSender = nullptr;

std::unique_ptr<TIdStack> CreatePlatformStack() { return std::make_unique<TIdStackPosix>(); }
