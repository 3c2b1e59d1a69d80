#pragma once
// Encoding of input events: the fast-path input PDU and its slow-path fallback.

#include <cstdint>
#include <span>
#include <vector>

#include "rdp/pdu/share.hpp"
#include "rdp/session/session_stage.hpp"

namespace rdp::session {

// One TS_FP_INPUT_PDU holding `events` (at most 255).
std::vector<std::uint8_t> encode_fastpath_input(std::span<const InputEvent> events);
// The share data PDU of type PDUTYPE2_INPUT holding `events`, as a whole wire PDU.
std::vector<std::uint8_t> encode_slowpath_input(const pdu::ShareContext& ctx,
                                                std::span<const InputEvent> events);

}  // namespace rdp::session
