// Why a driver's scan found no board, kept between the scan and the host's question
// (_MPUSBGetScanNote), and the helpers that fill the records of the optional entry points.
// Each concern that can keep a board from being found owns one aspect of the note and
// sets or clears it whenever it learns more; the note told is the weightiest one set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contracts/mpusbapi.h"
#include "drivers/common/device_choice.h"

namespace scannote {

// In order of weight: a malformed setting hides everything after it.
enum class Aspect { serverSetting, choiceSetting, bus, server, choice, unusable, count };

// Sets the aspect's kind (MPUSB_SCAN_...) and its one-line text.
void set(Aspect aspect, uint32_t kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void clear(Aspect aspect);
// The devices that answered to the selector at the last count, chosen or not.
void setBoardsSeen(uint32_t count);

// Fills the note with the weightiest aspect set, the driver's name and its server.
void fill(MPUSB_SCAN_NOTE* note, const char* driver, const char* server);

// Reads MPUSBAPI_DEVICE into *choice; false, with the choice setting noted, when it is
// malformed or of a kind that this driver does not choose by. `fits` says which kinds it
// does; `accepted` words them for the note ("serial=TEXT or path=BUS-PORTS").
bool readChoice(DeviceChoice* choice, bool (*fits)(ChoiceKind), const char* accepted);

// Notes the count's outcome: how many devices answered to the selector, and, where a
// choice was made and none of them is chosen, that MPUSBAPI_DEVICE names none of them.
void noteCount(const DeviceChoice& choice, uint32_t seen, uint32_t chosen);

// Copies text into a fixed field, cut to fit, always NUL-terminated.
void copyText(char* field, size_t size, const char* text);
template <size_t N>
void copyText(char (&field)[N], const char* text) {
  copyText(field, N, text);
}

}  // namespace scannote
