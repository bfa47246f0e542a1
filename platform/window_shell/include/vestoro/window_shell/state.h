// The state container: exactly one instance per type, handed to commands by
// reference for the life of the application.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace vestoro::shell {

template <class T>
constexpr std::string_view type_name() {
    // "... [with T = vestoro::x::Y; ...]" on GCC.
    std::string_view f = __PRETTY_FUNCTION__;
    // On GCC the text reads "... [with T = vestoro::x::Y; ...]", so the name runs from after "T =
    // " up to the next ";" or "]", giving vestoro::x::Y.
    const auto start = f.find("T = ") + 4;
    const auto end = f.find_first_of(";]", start);
    return f.substr(start, end - start);
}

class StateContainer {
public:
    StateContainer() = default;
    StateContainer(StateContainer&&) noexcept = default;
    StateContainer& operator=(StateContainer&&) noexcept = default;

    template <class T>
    std::expected<void, std::string> manage(std::unique_ptr<T> value) {
        // try_emplace claims the slot first, so a second state of the same type is refused and the
        // first one stays.
        auto [it, inserted] = items_.try_emplace(std::type_index(typeid(T)));
        if (!inserted) {
            return std::unexpected("state for type '" + std::string(type_name<T>()) +
                                   "' is already being managed");
        }
        // A shared_ptr<void> built from a unique_ptr<T> keeps T's deleter, so each state is
        // destroyed as its own type.
        it->second = std::shared_ptr<void>(std::move(value));
        return {};
    }

    template <class T>
    T* try_get() const {
        auto it = items_.find(std::type_index(typeid(T)));
        // Returns nullptr for an unregistered type; the key is typeid(T), so the stored pointer
        // was made from a T.
        return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    std::size_t size() const { return items_.size(); }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace vestoro::shell
