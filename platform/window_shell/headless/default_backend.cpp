// The default backend of a build without a display toolkit: the application
// starts, finds no window to show and its event loop ends at once.
#include "vestoro/window_shell/headless.h"

namespace vestoro::shell {

namespace {
class ImmediateBackend final : public Backend {
public:
    std::expected<void, ShellError> run(Context, StateContainer, CommandHandler) override { return {}; }
};
}  // namespace

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<ImmediateBackend>(); }

}  // namespace vestoro::shell
