// The command layer: argument decoding, state lookup and the command tasks
// that turn a body's outcome into the call's one reply.
#pragma once

#include "error/app_error.h"

#include "vestoro/tasks/spawn.h"
#include "vestoro/window_shell/shell.h"

#include <cstdint>
#include <expected>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vestoro::command_interface {

// The decoding text of a rejected argument:
// "invalid args `K` for command `C`: <reason>".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// Decodes argument `key` of `command` from the message's argument object.
// T is std::string, std::uint64_t or std::int32_t. The error is the whole
// decoding text.
template <class T>
std::expected<T, std::string> decode_arg(const shell::CommandMessage& message, std::string_view command,
                                         std::string_view key);

template <>
std::expected<std::string, std::string> decode_arg<std::string>(const shell::CommandMessage&, std::string_view,
                                                               std::string_view);
template <>
std::expected<std::uint64_t, std::string> decode_arg<std::uint64_t>(const shell::CommandMessage&,
                                                                   std::string_view, std::string_view);
template <>
std::expected<std::int32_t, std::string> decode_arg<std::int32_t>(const shell::CommandMessage&, std::string_view,
                                                                 std::string_view);

// A state that start-up did not register: a fault of the program's assembly.
// The task stops (its call gets no reply).
struct StateNotManaged : std::logic_error {
    using std::logic_error::logic_error;
};

template <class T>
T& state(const shell::CommandMessage& message, std::string_view key, std::string_view command) {
    if (T* s = message.states().try_get<T>()) return *s;
    const std::string text = "state not managed for field `" + std::string(key) + "` on command `" +
                             std::string(command) + "`. You must call `.manage()` before using this command";
    std::cerr << text << '\n';
    throw StateNotManaged(text);
}

// Rejects with an AppError's display text.
inline void reject(shell::ReplyChannel& reply, const AppError& error) { reply.reject_text(error.to_string()); }

// Answers null on success, or the error's display text.
inline void reply_unit(shell::ReplyChannel& reply, const std::expected<void, AppError>& outcome) {
    if (outcome) reply.resolve(shell::JsonText::null());
    else reject(reply, outcome.error());
}

// Starts a command task and detaches it at once: nothing awaits its end.
inline void spawn_detached(tasks::Task<void> task) { (void)tasks::spawn(std::move(task)); }

}  // namespace vestoro::command_interface
