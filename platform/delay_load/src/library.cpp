/*
 * Opens the library by its soname once, on the first symbol lookup, then resolves names from it.
 */
#include "vestoro/delay_load/library.h"

#include <dlfcn.h>

namespace vestoro::delay_load {

void* Library::symbol(const char* name) {
    // call_once makes concurrent first calls wait for one dlopen; a failed open leaves handle_
    // null for good, so every later lookup returns null without retrying.
    std::call_once(once_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace vestoro::delay_load
