// The whole text of a failure as the report files carry it under the test.
#pragma once

#include <string>
#include <string_view>

#include "core/types/outcome.hpp"

namespace vornale::report {

// Where the failure happened, frame by frame from the test inwards ("file:line: in name" and the
// source line), then the message. Paths below `rootdir` are written relative to it. Without frames,
// the diagnostic's own location stands for them; without any location, the text is the message.
std::string failure_text(const FailureDiagnostic& d, std::string_view rootdir);

// What the report files say of a test that passed where it was marked to fail strictly.
inline constexpr std::string_view kStrictXpassMessage = "expected failure but test passed (strict xfail)";

}  // namespace vornale::report
