/*
 * Defines the shared flags, names and argument block, all zero at start.
 */
#include "common/shared_state.h"

uint8_t devMode = 0;
std::atomic<uint8_t> downloadPending{0};
std::atomic<uint32_t> passGeneration{0};
std::array<char, TRANSFER_NAME_SIZE> transferName{};
std::array<char, HEX_BASE_NAME_SIZE> hexBaseName{};
ArgBlock argBlock{};
