// The pipe names and directions that both driver libraries must answer alike: the two
// names the library's header gives, in either direction, and nothing else.
#pragma once

#include <array>
#include <cstdint>

#include "contracts/mpusbapi.h"

struct PipeNameRow {
  const char* name;
  uint32_t direction;
  bool opens;
};

inline constexpr std::array<PipeNameRow, 14> PIPE_NAME_TABLE{{
    {MPUSB_ENDPOINT1_PIPE, MP_READ, true},
    {MPUSB_ENDPOINT1_PIPE, MP_WRITE, true},
    {MPUSB_ENDPOINT2_PIPE, MP_READ, true},
    {MPUSB_ENDPOINT2_PIPE, MP_WRITE, true},
    {MPUSB_ENDPOINT1_PIPE, 7, false},  // a direction that is neither
    {nullptr, 7, false},
    {"\\MCHP_EP3", MP_READ, false},  // endpoints the board does not have
    {"\\MCHP_EP15", MP_WRITE, false},
    {"\\MCHP_EP0", MP_READ, false},
    {"\\MCHP_EP", MP_READ, false},
    {"\\MCHP_EP1x", MP_READ, false},
    {"MCHP_EP1", MP_READ, false},
    {"\\mchp_ep1", MP_READ, false},
    {"", MP_READ, false},
}};
