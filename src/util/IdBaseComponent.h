#pragma once

#include <functional>

#include "platform/Component.h"

/// A plain notification: who it is about.
using TNotifyEvent = std::function<void(TComponent* Sender)>;

/// Common root of the network components. Holds no state of its own; it only
/// gives every network class one ancestor below the platform component, so
/// ownership, names and free-notification behave the same for all of them.
class TIdBaseComponent : public TComponent {
public:
    explicit TIdBaseComponent(TComponent* AOwner) : TComponent(AOwner) {}
    ~TIdBaseComponent() override = default;
};
