// IdHandOutQueue.h - accepted connections waiting for a peer thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class TIdTCPServerConnection;

/// The connections the listeners accepted and admitted, in order, until a peer thread
/// takes them: one that has just finished with its connection, or one a listener starts.
/// Any thread.
class TIdHandOutQueue {
public:
    TIdHandOutQueue();
    ~TIdHandOutQueue();

    /// Appends every connection of AConnections, which is left empty.
    void Push(std::vector<std::unique_ptr<TIdTCPServerConnection>>& AConnections);
    /// The first one; none when the queue is empty.
    std::unique_ptr<TIdTCPServerConnection> Take();

private:
    std::mutex FLock;  // guards FQueued
    std::deque<std::unique_ptr<TIdTCPServerConnection>> FQueued;
};
