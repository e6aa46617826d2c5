#include "common/shared_state.h"

uint8_t devMode = 0;
std::atomic<uint8_t> downloadPending{0};

std::atomic<MPUSB_HANDLE> cmdIn{MPUSB_INVALID_HANDLE_VALUE};
std::atomic<MPUSB_HANDLE> cmdOut{MPUSB_INVALID_HANDLE_VALUE};
std::atomic<MPUSB_HANDLE> bulkIn{MPUSB_INVALID_HANDLE_VALUE};
std::atomic<MPUSB_HANDLE> bulkOut{MPUSB_INVALID_HANDLE_VALUE};

std::atomic<uint32_t> passGeneration{0};
