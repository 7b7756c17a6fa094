// The page's content security policy, in the two hosts' forms.
#pragma once
#include <string_view>

namespace korvane::shell {

// The window's policy: the custom schemes and their loopback forms. The bridge is a user script,
// outside the page's policy, so no script hashes are added.
inline constexpr std::string_view kWindowCsp =
    "default-src 'self'; img-src 'self' data: kormedia: http://kormedia.localhost; "
    "media-src kormedia: http://kormedia.localhost; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "script-src 'self'; connect-src ipc: http://ipc.localhost";

// The loopback host's policy: media and the bridge's routes are on the page's own origin, and no
// other page may frame it (any page a browser opens can try to; the window's view has no parent).
inline constexpr std::string_view kLoopbackCsp =
    "default-src 'self'; img-src 'self' data: kormedia: http://kormedia.localhost; "
    "media-src 'self' kormedia: http://kormedia.localhost; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; frame-ancestors 'none'";

}  // namespace korvane::shell
