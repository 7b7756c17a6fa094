// The picture table of the safety code: 64 emoji texts, indexed by the low six bits of a digest
// byte. The order is part of what two devices compare: never reorder.
#pragma once

#include <array>
#include <string_view>

namespace korvane::core {

inline constexpr std::array<std::string_view, 64> kSafetyPictures = {
    "\U0001F436",   "\U0001F431",       "\U0001F98A", "\U0001F43B",
    "\U0001F43C",   "\U0001F428",       "\U0001F42F", "\U0001F981",  // 0-7
    "\U0001F42E",   "\U0001F437",       "\U0001F438", "\U0001F435",
    "\U0001F414",   "\U0001F427",       "\U0001F426", "\U0001F984",  // 8-15
    "\U0001F41D",   "\U0001F98B",       "\U0001F422", "\U0001F419",
    "\U0001F980",   "\U0001F42C",       "\U0001F433", "\U0001F988",  // 16-23
    "\U0001F335",   "\U0001F332",       "\U0001F340", "\U0001F33B",
    "\U0001F319",   "\u2B50",           "\U0001F525", "\U0001F308",  // 24-31
    "\u2744\uFE0F", "\u26A1",           "\U0001F34E", "\U0001F34B",
    "\U0001F349",   "\U0001F347",       "\U0001F353", "\U0001F352",  // 32-39
    "\U0001F951",   "\U0001F336\uFE0F", "\U0001F355", "\U0001F369",
    "\U0001F382",   "\u2615",           "\u26BD",     "\U0001F3C0",  // 40-47
    "\U0001F3B8",   "\U0001F3A7",       "\U0001F3B2", "\U0001F3AF",
    "\U0001F680",   "\U0001F6B2",       "\u26F5",     "\U0001F3DD\uFE0F",  // 48-55
    "\U0001F5FF",   "\U0001F48E",       "\U0001F511", "\U0001F381",
    "\U0001F4F7",   "\U0001F4A1",       "\U0001F9F2", "\U0001FA90",  // 56-63
};

}  // namespace korvane::core
