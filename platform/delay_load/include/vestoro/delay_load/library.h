// Shared libraries that the program loads when it first calls them rather
// than with the program: each one's own functions are defined here as small
// forwarders that open the library (by its soname) on first use, so the
// dynamic loader has nothing of them to map and relocate at start-up. A
// library that cannot be loaded makes its functions fail the way they fail
// for lack of resources (a null handle, an error code), never crash.
#pragma once

#include <mutex>

namespace vestoro::delay_load {

class Library {
public:
    explicit Library(const char* soname) : soname_(soname) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The symbol, the library loaded on the first call (from any thread);
    // null when the library or the symbol is missing.
    void* symbol(const char* name);
    const char* soname() const { return soname_; }

private:
    const char* soname_;
    std::once_flag once_;
    void* handle_ = nullptr;
};

}  // namespace vestoro::delay_load

// Inside a forwarder: `real`, the library's own function of that name,
// resolved once.
#define VESTORO_DELAY_RESOLVE(library, name) \
    static const auto real = reinterpret_cast<decltype(&name)>((library).symbol(#name))
