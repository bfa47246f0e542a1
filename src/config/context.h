// The fixed context: everything the shell receives at start-up besides the
// command handler and the states. Nothing is read at run time.
#pragma once

#include "vestoro/window_shell/context.h"

namespace vestoro::config {

inline constexpr std::string_view kProductName = "Vestoro";
inline constexpr std::string_view kVersion = "1.1.1";

shell::Context build_context();

}  // namespace vestoro::config
