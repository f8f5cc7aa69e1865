#include "platform/ProcessLimits.h"

int ConnectionCapacity() {
    // Measured under Wine with the program's 256 KiB thread stack reservation: the
    // 32-bit process made PLACEHOLDER threads before the next one failed. The bound leaves
    // room for the threads and memory the rest of the program needs.
    return 2500;
}
