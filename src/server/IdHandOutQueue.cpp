// IdHandOutQueue.cpp - accepted connections waiting for a peer thread.
#include "server/IdHandOutQueue.h"

#include <utility>

#include "server/IdTCPServer.h"

TIdHandOutQueue::TIdHandOutQueue() = default;

TIdHandOutQueue::~TIdHandOutQueue() = default;

void TIdHandOutQueue::Push(std::vector<std::unique_ptr<TIdTCPServerConnection>>& AConnections) {
    {
        // One lock spans the whole batch, so connections pushed by another thread cannot land
        // between its members.
        std::scoped_lock Guard(FLock);
        for (auto& Connection : AConnections) FQueued.push_back(std::move(Connection));
    }
    AConnections.clear();
}

std::unique_ptr<TIdTCPServerConnection> TIdHandOutQueue::Take() {
    std::scoped_lock Guard(FLock);
    if (FQueued.empty()) return nullptr;
    // Ownership leaves the queue before the pop, which then destroys only an empty pointer and not
    // the connection.
    std::unique_ptr<TIdTCPServerConnection> Result = std::move(FQueued.front());
    FQueued.pop_front();
    return Result;
}
