/*
 * Checks which spdlog level log_level_for picks for a target, given a filter string or none.
 */
#include "korvane/core/log.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using Level = spdlog::level::level_enum;

// A filter of std::nullopt means no filter was set, which differs from an empty string.
struct FilterRow {
  std::optional<std::string_view> filter;
  std::string_view target;
  Level level;
};

// Unset, the central layer and its BlueZ back end are quietened to warn; set, the value alone decides.
TEST(LogFilter, LevelPerTarget) {
  // A directive matches its target and the targets below it after "::", but not a longer name such
  // as korvane_bleed. Empty or unknown level names fall back to info. Of two matching directives
  // the more specific one wins, so korvane_ble::link=error beats korvane_ble=trace.
  const FilterRow rows[] = {
      {std::nullopt, "korvane_desktop::messenger", Level::info},
      {std::nullopt, "korvane_ble", Level::info},
      {std::nullopt, "korvane_ble::central", Level::warn},
      {std::nullopt, "korvane_ble::bluez", Level::warn},
      {"debug", "korvane_desktop::messenger", Level::debug},
      {"debug", "korvane_ble::central", Level::debug},
      {"debug", "korvane_ble::bluez", Level::debug},
      {"info,korvane_ble=debug", "korvane_desktop::keys", Level::info},
      {"info,korvane_ble=debug", "korvane_ble", Level::debug},
      {"info,korvane_ble=debug", "korvane_ble::central", Level::debug},
      {"info,korvane_ble=debug", "korvane_ble::bluez", Level::debug},
      {"info,korvane_ble=debug", "korvane_bleed", Level::info},
      {"", "korvane_ble::central", Level::info},
      {"loud,korvane_ble=shout", "korvane_ble", Level::info},
      {"warn,korvane_ble=trace,korvane_ble::link=error", "korvane_ble::link", Level::err},
  };
  for (const FilterRow& row : rows) {
    EXPECT_EQ(log_level_for(row.filter, row.target), row.level)
        << (row.filter ? std::string(*row.filter) : "(unset)") << " for " << row.target;
  }
}

}  // namespace
}  // namespace korvane
