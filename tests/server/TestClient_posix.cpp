// TestClient_posix.cpp - descriptor counts and limits of the test process on POSIX.
#include "TestClient.h"

#include <dirent.h>
#include <sys/resource.h>

int OpenDescriptorCount() {
    int Count = 0;
    if (DIR* D = ::opendir("/proc/self/fd")) {
        while (dirent* E = ::readdir(D))
            if (E->d_name[0] != '.') ++Count;
        ::closedir(D);
        --Count;  // the directory stream itself
    }
    return Count;
}

int RaiseOpenFileLimit(int AWanted) {
    rlimit L{};
    if (::getrlimit(RLIMIT_NOFILE, &L) != 0) return -1;
    rlim_t Want = static_cast<rlim_t>(AWanted);
    if (L.rlim_cur < Want) {
        L.rlim_cur = (L.rlim_max == RLIM_INFINITY || L.rlim_max >= Want) ? Want : L.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &L);
        ::getrlimit(RLIMIT_NOFILE, &L);
    }
    return static_cast<int>(L.rlim_cur);
}
