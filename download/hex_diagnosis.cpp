/*
 * Turns the HexStop that the reader fills into text, in layers: formatHexDiagnostic puts the
 * file's name, line and column before what describeHexStop says, which in turn leaves a refused
 * field to describeRefusal. The text goes into the caller's buffer, and snprintf cuts what does
 * not fit.
 */
#include "download/hex_diagnosis.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The field's name as a reason gives it.
const char* fieldName(const HexStop& stop) {
  switch (stop.field) {
    case HexField::Count:
      return "the byte count";
    case HexField::Address:
      return "the address";
    case HexField::Type:
      return "the record type";
    case HexField::Value:
      // Of the record types that carry a value, 3 and 5 are left for the last case, and both hold
      // a start address.
      return stop.recordType == 2   ? "the extended segment address"
             : stop.recordType == 4 ? "the extended linear address"
                                    : "the start address";
    case HexField::Data:
      return "the data";
    case HexField::Checksum:
      return "the checksum";
    case HexField::None:
    case HexField::Start:
      break;
  }
  return "the line";
}

// A character as a reason shows it: 'G', or its code when it does not print.
void characterText(uint8_t c, std::span<char, 8> text) {
  // The quote itself is given as 0x27, as it would blur with the quotes around it.
  if (c >= 0x20 && c < 0x7F && c != '\'') {
    std::snprintf(text.data(), text.size(), "'%c'", c);
  } else {
    std::snprintf(text.data(), text.size(), "0x%02X", c);
  }
}

// A field that the reader refuses, with what it found.
void describeRefusal(const HexStop& stop, std::span<char> text) {
  if (stop.field == HexField::Type) {
    std::snprintf(text.data(), text.size(), "record type %02X is not one of 00 to 05", stop.found);
  } else if (stop.field == HexField::Count && stop.format == ':') {
    // An Intel HEX type other than data fixes its count exactly: type 04 with a count of 03 has 02
    // as the wanted value.
    std::snprintf(text.data(), text.size(), "byte count %02X, but a record of type %02X has %02X",
                  stop.found, stop.recordType, stop.wanted);
  } else if (stop.field == HexField::Count) {
    // An S-record's count has a lower bound, its address and checksum bytes: an S3 record needs 4
    // + 1, so 05 is wanted.
    std::snprintf(text.data(), text.size(),
                  "byte count %02X is below %02X, the least of an S%u record", stop.found,
                  stop.wanted, unsigned{stop.recordType});
  } else {
    // All ones, which a field that failed to read would give too.
    std::snprintf(text.data(), text.size(), "%s %0*X is not allowed", fieldName(stop),
                  stop.field == HexField::Value && stop.recordType % 2 == 0 ? 4 : 8, stop.found);
  }
}

}  // namespace

const char* hexStopText(HexStopReason reason) {
  switch (reason) {
    case HexStopReason::EndOfFile:
      return "end of file";
    case HexStopReason::UnknownStart:
      return "a line that starts with neither ':' nor 'S'";
    case HexStopReason::BadCharacter:
      return "a character that is no hex digit";
    case HexStopReason::ShortRecord:
      return "short record";
    case HexStopReason::BadChecksum:
      return "bad checksum";
    case HexStopReason::FieldNotAllowed:
      return "a record type, count or address that is not allowed";
    case HexStopReason::ReadError:
      return "read error";
    case HexStopReason::PassEnded:
      return "the link to the board ended";
  }
  return "?";
}

const char* describeHexStop(const HexStop& stop, std::span<char> text) {
  std::array<char, 8> shown{};
  characterText(stop.character, shown);
  switch (stop.reason) {
    case HexStopReason::UnknownStart:
      std::snprintf(text.data(), text.size(), "a line starts with ':' or 'S', not with %s",
                    shown.data());
      break;
    case HexStopReason::BadCharacter:
      std::snprintf(text.data(), text.size(), "%s in %s is no hex digit", shown.data(),
                    fieldName(stop));
      break;
    case HexStopReason::ShortRecord:
      std::snprintf(text.data(), text.size(), "short record: the line ends in %s", fieldName(stop));
      break;
    case HexStopReason::BadChecksum:
      // Where the bytes before the checksum add up to 0x112, Intel HEX expects EE, which brings
      // the sum's low byte to 00, and an S-record expects ED, which brings it to FF.
      std::snprintf(text.data(), text.size(), "bad checksum %02X, expected %02X", stop.found,
                    stop.wanted);
      break;
    case HexStopReason::FieldNotAllowed:
      describeRefusal(stop, text);
      break;
    case HexStopReason::ReadError:
      // The reader clears errno before each read, so 0 means that the failed read named no cause.
      std::snprintf(text.data(), text.size(), "read error: %s",
                    stop.errorNumber != 0 ? std::strerror(stop.errorNumber) : "unknown cause");
      break;
    case HexStopReason::EndOfFile:
    case HexStopReason::PassEnded:
      std::snprintf(text.data(), text.size(), "%s", hexStopText(stop.reason));
      break;
  }
  return text.data();
}

const char* formatHexDiagnostic(const char* name, const HexStop& stop, std::span<char> text) {
  // A buffer of its own, since snprintf must not read the reason from the same memory that it
  // writes.
  std::array<char, HEX_DIAGNOSTIC_SIZE> reason{};
  describeHexStop(stop, reason);
  // A count that stopped at its largest value: the line is that one or a later one.
  const char* atLeast = stop.fileLine == INT32_MAX ? " (at this line or a later one)" : "";
  // Columns count from 1; 0 marks a stop with no place in its line, such as a read error.
  if (stop.column > 0) {
    std::snprintf(text.data(), text.size(), "%s:%d:%d: error: %s%s", name, stop.fileLine,
                  stop.column, reason.data(), atLeast);
  } else {
    std::snprintf(text.data(), text.size(), "%s:%d: error: %s%s", name, stop.fileLine,
                  reason.data(), atLeast);
  }
  return text.data();
}

const char* hexOpenFailure(int errorNumber) {
  // The open refuses anything but a regular file (a FIFO, a device, a folder) so.
  if (errorNumber == EINVAL) return "it is no regular file";
  // downloadJob sets errno to 0 before the open, so 0 here is a refusal that left no cause. A
  // later strerror call may overwrite the text, so it has to be used before then.
  return errorNumber != 0 ? std::strerror(errorNumber) : "it is refused";
}
