// Leveled logging with one named logger per target ("korvane_ble", "korvane_desktop::keys", ...).
// The filter comes from KORVANE_LOG (or RUST_LOG-style SPDLOG_LEVEL): a default level and
// target=level pairs separated by commas, e.g. "debug,korvane_ble=trace". Without it, info and
// above pass, and warn and above for the Bluetooth library's own targets.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace korvane {

// The logger for a target, created on first use with the filter applied. Thread-safe.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

// Re-reads the filter from the environment (start-up and tests).
void configure_logging_from_env();

}  // namespace korvane
