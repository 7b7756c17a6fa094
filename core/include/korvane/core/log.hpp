// Leveled logging with one named logger per target ("korvane_ble", "korvane_desktop::keys", ...).
// The filter comes from KORVANE_LOG (or RUST_LOG-style SPDLOG_LEVEL): a default level and
// target=level pairs separated by commas, e.g. "debug,korvane_ble=trace". When it is set, its value
// alone decides; unset, info and above pass, and warn and above for the Bluetooth central layer and
// its back end ("korvane_ble::central", "korvane_ble::bluez").
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string_view>

namespace korvane {

// The logger for a target, created on first use with the filter applied. Thread-safe.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

// Re-reads the filter from the environment (start-up and tests).
void configure_logging_from_env();

// The level `target` gets under `filter` (nullopt: no filter variable set). The most specific
// target named wins ("korvane_ble" covers "korvane_ble::link"); unknown levels are ignored.
spdlog::level::level_enum log_level_for(std::optional<std::string_view> filter, std::string_view target);

}  // namespace korvane
