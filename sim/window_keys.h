#pragma once
// The key codes the simulated Messages window reacts to (its main view and its gesture surfaces).

#include <cstdint>

namespace messages_sim::window_keys {

inline constexpr std::uint16_t kF = 3;
inline constexpr std::uint16_t kReturn = 36;
inline constexpr std::uint16_t kN = 45;
inline constexpr std::uint16_t kTab = 48;
inline constexpr std::uint16_t kEscape = 53;
inline constexpr std::uint16_t kLeft = 123;
inline constexpr std::uint16_t kRight = 124;
inline constexpr std::uint16_t kDown = 125;

}  // namespace messages_sim::window_keys
