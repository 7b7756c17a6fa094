/*
 * Builds per-target spdlog loggers whose levels come from a filter text, read from KORVANE_LOG or,
 * when that is unset, from SPDLOG_LEVEL. The text is parsed into the Filter kept in g_filter under
 * g_mutex. logger_for parses the environment once, on its first call, and
 * configure_logging_from_env parses it again and resets the level of every registered logger.
 * level_for resolves a logger name against the filter by its longest covering target prefix.
 */
#include "korvane/core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace korvane {
namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  // Keys are target prefixes; a later item for the same prefix overwrites an earlier one.
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets{};
};

std::mutex g_mutex;
Filter g_filter;

// Unknown words, including other spellings or capitals, give nullopt, and parse_filter then skips
// that item.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  if (text == "trace") return spdlog::level::trace;
  if (text == "debug") return spdlog::level::debug;
  if (text == "info") return spdlog::level::info;
  if (text == "warn" || text == "warning") return spdlog::level::warn;
  if (text == "error") return spdlog::level::err;
  if (text == "off") return spdlog::level::off;
  return std::nullopt;
}

Filter parse_filter(std::optional<std::string_view> set) {
  Filter filter;
  if (!set) {
    // The Bluetooth layer's own chatter stays quiet unless asked for.
    filter.targets["korvane_ble::central"] = spdlog::level::warn;
    filter.targets["korvane_ble::bluez"] = spdlog::level::warn;
    return filter;
  }
  // Once any filter text is given, the two quiet defaults above are not added. Items are
  // comma-separated: a bare level sets the fallback, "name=level" sets one target, and an item
  // whose level does not parse is dropped. For example, "debug,korvane_ble=warn,x=loud" gives
  // fallback debug and one target.
  std::string_view text = *set;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) filter.fallback = *level;
    } else if (auto level = parse_level(item.substr(eq + 1))) {
      filter.targets[std::string(item.substr(0, eq))] = *level;
    }
  }
  return filter;
}

// The most specific target prefix wins ("korvane_ble" covers "korvane_ble::link").
spdlog::level::level_enum level_for(const Filter& filter, std::string_view target) {
  // Example: with targets korvane_ble=warn and korvane_ble::link=debug, "korvane_ble::link::rx"
  // gets debug, "korvane_ble::scan" gets warn, and "korvane_blex" gets the fallback because its
  // next characters are not "::".
  spdlog::level::level_enum level = filter.fallback;
  std::size_t best = 0;
  for (const auto& [name, value] : filter.targets) {
    const bool covers = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
    if (covers && name.size() >= best) {
      best = name.size();
      level = value;
    }
  }
  return level;
}

std::optional<std::string_view> filter_text() {
  if (const char* text = std::getenv("KORVANE_LOG")) return text;
  if (const char* text = std::getenv("SPDLOG_LEVEL")) return text;
  return std::nullopt;
}

}  // namespace

void configure_logging_from_env() {
  std::lock_guard lock(g_mutex);
  g_filter = parse_filter(filter_text());
  spdlog::apply_all(
      [](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(level_for(g_filter, logger->name())); });
}

spdlog::level::level_enum log_level_for(std::optional<std::string_view> filter, std::string_view target) {
  return level_for(parse_filter(filter), target);
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  std::lock_guard lock(g_mutex);
  // The environment is read here once per process; after that, only configure_logging_from_env
  // changes g_filter.
  static bool configured = [] {
    g_filter = parse_filter(filter_text());
    return true;
  }();
  (void)configured;
  const std::string name(target);
  // A logger already registered under this name is returned with whatever level it already has.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stderr_color_mt(name);
  logger->set_level(level_for(g_filter, name));
  return logger;
}

}  // namespace korvane
