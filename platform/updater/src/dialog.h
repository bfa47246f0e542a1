// The updater's yes/no question, shown on the GTK main thread, modal to the
// program's window; the answer reaches the awaiting task.
#pragma once

#include "vestoro/tasks/task.h"

#include <string>

namespace vestoro::updater {

// `parent_title` names the visible window the dialog belongs to. Without a
// display, or when the dialog goes away unanswered, the answer is no.
tasks::Task<bool> ask(std::string title, std::string text, std::string parent_title);

}  // namespace vestoro::updater
