// A stop of the hex reader in words, for a person, an editor or a CI job.
#pragma once

#include <cstddef>
#include <span>

#include "download/hex_reader.h"

// Room for one diagnostic line with a file name of the longest kind that a download takes.
constexpr size_t HEX_DIAGNOSTIC_SIZE = 512;

// A few words for a reason: "bad checksum", "short record", ...
const char* hexStopText(HexStopReason reason);

// The reason with what the line held, e.g. "bad checksum EF, expected EE" or "'G' in the
// data is no hex digit"; cut to fit `text`, which ends in a zero. Gives `text`.
const char* describeHexStop(const HexStop& stop, std::span<char> text);

// The stop as compilers write an error, "NAME:LINE:COLUMN: error: REASON" (no column for
// a read error), so that editors and CI systems mark the line. Gives `text`.
const char* formatHexDiagnostic(const char* name, const HexStop& stop, std::span<char> text);

// Why a hex file could not be opened, from the errno that its open left.
const char* hexOpenFailure(int errorNumber);
