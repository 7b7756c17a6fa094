// The loopback host's request check and address, and the radio choice.
#include <gtest/gtest.h>

#include <fstream>

#include "loopback.hpp"
#include "radio.hpp"

namespace korvane::shell {
namespace {

// A 64-character secret given to admit_request as the expected token; the cases build both the
// session cookie and the query token from it.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ShellLoopback, RequestCheck) {
  // The session pair follows another cookie, so admission must find it past "a=b; " rather than
  // only at the start.
  const std::string cookie = "a=b; korvane_session=" + std::string(kToken);
  // Dropping the first character and appending "0" keeps the length at 64, so this case fails only
  // if the value itself is compared.
  const std::string wrong_cookie = "korvane_session=" + std::string(kToken.substr(1)) + "0";
  struct Case {
    const char* what;
    RequestFacts facts;
    Admission expected;
  };
  const Case cases[] = {
      {"cookie", {"GET", "/app.js", "127.0.0.1:4000", std::nullopt, cookie, std::nullopt}, Admission::kAllowed},
      {"localhost name", {"GET", "/", "localhost:4000", std::nullopt, cookie, std::nullopt}, Admission::kAllowed},
      {"same-origin POST",
       {"POST", "/_shell/invoke/set_pref", "127.0.0.1:4000", "http://127.0.0.1:4000", cookie, std::nullopt},
       Admission::kAllowed},
      {"token grants", {"GET", "/", "127.0.0.1:4000", std::nullopt, std::nullopt, kToken}, Admission::kGrantSession},
      {"no cookie", {"GET", "/", "127.0.0.1:4000", std::nullopt, std::nullopt, std::nullopt}, Admission::kForbidden},
      {"wrong cookie", {"GET", "/", "127.0.0.1:4000", std::nullopt, wrong_cookie, std::nullopt}, Admission::kForbidden},
      {"short cookie",
       {"GET", "/", "127.0.0.1:4000", std::nullopt, "korvane_session=0", std::nullopt},
       Admission::kForbidden},
      {"empty cookie",
       {"GET", "/", "127.0.0.1:4000", std::nullopt, "korvane_session=", std::nullopt},
       Admission::kForbidden},
      {"wrong token", {"GET", "/", "127.0.0.1:4000", std::nullopt, std::nullopt, "00"}, Admission::kForbidden},
      {"token elsewhere",
       {"GET", "/app.js", "127.0.0.1:4000", std::nullopt, std::nullopt, kToken},
       Admission::kForbidden},
      {"foreign host", {"GET", "/", "evil.example:4000", std::nullopt, cookie, std::nullopt}, Admission::kForbidden},
      {"other port", {"GET", "/", "127.0.0.1:4001", std::nullopt, cookie, std::nullopt}, Admission::kForbidden},
      {"no host", {"GET", "/", std::nullopt, std::nullopt, cookie, std::nullopt}, Admission::kForbidden},
      {"foreign origin",
       {"POST", "/_shell/invoke/set_pref", "127.0.0.1:4000", "http://evil.example", cookie, std::nullopt},
       Admission::kForbidden},
      {"null origin",
       {"POST", "/_shell/invoke/wipe", "127.0.0.1:4000", "null", cookie, std::nullopt},
       Admission::kForbidden},
  };
  // The label is streamed so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(admit_request(c.facts, 4000, kToken), c.expected) << c.what;
}

TEST(ShellLoopback, OnlyLoopbackAddresses) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"127.0.0.1:0", 0},
      {"127.0.0.1:8080", 8080},
      {"localhost:65535", 65535},
      {"0.0.0.0:0", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"192.168.1.2:80", std::nullopt},
      {"[::]:80", std::nullopt},
      {"127.0.0.1:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_loopback_address(c.text), c.port) << c.text;
}

TEST(ShellRadio, Choice) {
  EXPECT_EQ(parse_radio_choice("auto"), RadioChoice::kAuto);
  EXPECT_EQ(parse_radio_choice("sim"), RadioChoice::kSim);
  EXPECT_EQ(parse_radio_choice("real"), RadioChoice::kReal);
  // Only the three listed words parse; any other text, such as "bluez", gives nullopt.
  EXPECT_EQ(parse_radio_choice("bluez"), std::nullopt);
  struct Case {
    RadioChoice choice;
    bool sim_dir;
    bool adapter;
    RadioPlan plan;
  };
  // With kAuto a simulation folder wins over an adapter, then an adapter gives kReal, else
  // kPrivateWorld. With kSim the adapter is ignored, and with kReal the simulation folder is.
  const Case cases[] = {
      {RadioChoice::kAuto, true, true, RadioPlan::kJoinWorld},
      {RadioChoice::kAuto, false, true, RadioPlan::kReal},
      {RadioChoice::kAuto, false, false, RadioPlan::kPrivateWorld},
      {RadioChoice::kSim, false, true, RadioPlan::kPrivateWorld},
      {RadioChoice::kSim, true, false, RadioPlan::kJoinWorld},
      {RadioChoice::kReal, true, false, RadioPlan::kReal},
  };
  for (const auto& c : cases) {
    // The choice as an int and both flags are streamed so a failing row can be told apart.
    EXPECT_EQ(plan_radio(c.choice, c.sim_dir, c.adapter), c.plan)
        << static_cast<int>(c.choice) << c.sim_dir << c.adapter;
  }
}

TEST(ShellRadio, AdapterFolder) {
  // The process id keeps concurrent runs from sharing one folder.
  const auto folder = std::filesystem::temp_directory_path() / ("korvane-bt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(has_bluetooth_adapter(folder));
  // An "hci0" entry in the folder is enough to count as an adapter.
  std::filesystem::create_directories(folder / "hci0");
  EXPECT_TRUE(has_bluetooth_adapter(folder));
  // A folder that does not exist is expected to give false.
  EXPECT_FALSE(has_bluetooth_adapter(folder / "none"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvane::shell
