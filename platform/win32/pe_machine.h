// The machine that a Windows executable or DLL is built for, read from its PE header. No
// Windows header is needed, so the Linux build's tests check the reading too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Machine field values of the PE file header.
constexpr uint16_t PE_MACHINE_I386 = 0x014c;
constexpr uint16_t PE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t PE_MACHINE_ARM64 = 0xaa64;

// Where the PE header's offset is kept in the DOS header, and the bytes from the PE
// signature to the end of the machine field.
constexpr size_t PE_OFFSET_FIELD = 0x3c;
constexpr size_t PE_SIGNATURE_AND_MACHINE = 6;

// The machine field of the file whose first bytes are `head`; 0 when they are no PE
// file's start or its PE header lies beyond them.
inline uint16_t peMachine(std::span<const uint8_t> head) {
  if (head.size() < PE_OFFSET_FIELD + 4 || head[0] != 'M' || head[1] != 'Z') return 0;
  const uint8_t* field = head.data() + PE_OFFSET_FIELD;
  uint32_t offset = static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
                    static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
  if (offset > head.size() || head.size() - offset < PE_SIGNATURE_AND_MACHINE) return 0;
  const uint8_t* pe = head.data() + offset;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return 0;
  return static_cast<uint16_t>(pe[4] | pe[5] << 8);
}

// "32-bit", "64-bit" or "ARM64" for a machine that Windows PCs run; nullptr for another.
inline const char* peMachineWords(uint16_t machine) {
  switch (machine) {
    case PE_MACHINE_I386:
      return "32-bit";
    case PE_MACHINE_AMD64:
      return "64-bit";
    case PE_MACHINE_ARM64:
      return "ARM64";
    default:
      return nullptr;
  }
}
