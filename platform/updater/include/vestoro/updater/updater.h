// The self-updater: asks the configured endpoint for a newer version, asks
// the user, and installs a package only after its minisign signature checks
// out. Every failure ends that attempt quietly; the program runs on.
#pragma once

#include "vestoro/window_shell/context.h"

namespace vestoro::updater {

// Starts one check as a runtime task and returns at once. Call on the GTK
// main thread once the main window is shown; its dialogs are shown there.
void start(const shell::Context& context);

// The same check with dialog again, with the settings given to start().
// Does nothing before start(). While a check runs, the call joins it: the
// running check answers for it. A check's transfers end within their time
// limits, so only a question waiting for the user keeps it running longer.
void check_again();

// The updater settings of this build (active, dialog, endpoint, public key).
shell::UpdaterConfig build_settings();

}  // namespace vestoro::updater
