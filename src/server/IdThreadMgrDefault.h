// IdThreadMgrDefault.h - one new thread per connection, disposed of afterwards.
#pragma once

#include "server/IdThreadMgr.h"

/// Makes a new thread for every ObtainThread; nothing is pooled.
class TIdThreadMgrDefault : public TIdThreadMgr {
public:
    explicit TIdThreadMgrDefault(TComponent* AOwner);
    ~TIdThreadMgrDefault() override;

    TIdThread* ObtainThread() override;
    /// From the thread itself: it is set to destroy itself when its body ends (no wait).
    /// From any other thread: terminated, waited for and destroyed here. Either way it
    /// leaves ActiveThreadList.
    void ReleaseThread(TIdThread* AThread) override;
};
