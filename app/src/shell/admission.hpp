// The loopback host's request check: its address, the launch's secret as a header and a cookie,
// and what a request's Host, Origin, token, cookie and key decide before any route runs. Pure, so
// it is tested and fuzzed on its own (request.cpp).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/result.hpp"

namespace korvane::shell {

// The port of "--http 127.0.0.1:PORT" (or "localhost:PORT"), or a sentence saying what is wrong
// with the address.
Result<std::uint16_t> parse_loopback_address(std::string_view text);

// The launch's secret travels in this header on every call the bridge makes.
inline constexpr std::string_view kTokenHeader = "X-Korvane-Token";

// The cookie that lets a browser load the page, its media and its event stream, named per port:
// browsers send a cookie to every port of a host, so two hosts on one machine each keep their own.
// Its value is not the launch's secret but a key derived from it, which opens nothing but reads.
std::string session_cookie_name(std::uint16_t port);

// The page's event stream. Opened with the ticket a call with the token fetched ("?t=TICKET"), it
// is the page's own; with the cookie alone it is a read like any other.
inline constexpr std::string_view kEventsPath = "/_shell/events";

// What the request check decides before any route runs.
enum class Admission {
  kToken,         // the token in its header, or the event stream with the page's ticket: the page's
  kCookie,        // the port's cookie alone, on a read
  kGrantSession,  // "/?k=TOKEN" with the right token: set the cookie and hand the page the token
  kForbidden,
};

struct RequestFacts {
  std::string_view method{};
  std::string_view path{};
  std::optional<std::string_view> host{};
  std::optional<std::string_view> origin{};
  std::optional<std::string_view> cookie{};     // the Cookie header
  std::optional<std::string_view> query_key{};  // the "k" parameter
  std::optional<std::string_view> token{};      // the X-Korvane-Token header
  std::optional<std::string_view> ticket{};     // the "t" parameter
};

// The secrets of a launch: the token (calls and everything else), the cookie's key (GET and HEAD
// only: the page, its scripts, media and the event stream) and the page's event stream ticket.
struct SessionKeys {
  std::string_view token{};
  std::string_view cookie_key{};
  std::string_view stream_ticket{};
};

// Whether `a` is the secret `b` (never when `b` is empty), compared without stopping at the first
// difference, so the time taken tells nothing about how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b);

// An event stream that shows a ticket is the page's when the ticket is right and refused when it
// is not, whatever else it showed.
Admission admit_request(const RequestFacts& request, std::uint16_t port, const SessionKeys& keys);

// The value of cookie `name` in a Cookie header ("a=1; b=2").
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

}  // namespace korvane::shell
