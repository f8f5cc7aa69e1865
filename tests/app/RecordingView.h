// RecordingView.h - a view that keeps what the bridge shows, for the tests.
#pragma once

#include <string>
#include <vector>

#include "app/MainView.h"
#include "platform/MainThread.h"

/// Records what reaches it and on which thread. Read it on the main thread only.
class TRecordingView : public TMainView {
public:
    void AppendLog(const std::string& ALine) override {
        Lines.push_back(ALine);
        if (!IsMainThread()) ++OffMainThread;
    }
    void SetStatusLine(const std::string& AText) override { Status = AText; }

    std::vector<std::string> Lines;
    std::string Status;
    int OffMainThread = 0;
};
