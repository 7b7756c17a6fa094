// The answers a test queues for the page's open and save dialogs on the loopback host
// (request.cpp).
#pragma once
#include <string_view>

#include "korvane/core/json.hpp"
#include "korvane/core/result.hpp"

namespace korvane::shell {

// The loopback host's test route "/_shell/dialog/answer": the body {"answer": a} queues `a` as the
// answer of the next open or save dialog the page opens, as a person picking it would: null (the
// dialog cancelled), an absolute path, or a list of them. The answer as the page will get it.
Result<Json> read_dialog_answer(std::string_view body);

}  // namespace korvane::shell
