/*
 * Makes the GTK backend the default backend.
 */
#include "vestoro/window_shell/gtk.h"

namespace vestoro::shell {

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<gtk::GtkBackend>(); }

}  // namespace vestoro::shell
