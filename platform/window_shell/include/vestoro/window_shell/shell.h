// The window shell: one application with windows that show web pages, a
// command bridge from the page (named commands with one JSON argument object,
// one reply each), events to the page, and a state container handed to the
// commands. Backends (GTK, headless) implement `Backend`; the program sees
// only this header.
#pragma once

#include "vestoro/window_shell/context.h"
#include "vestoro/window_shell/state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vestoro::shell {

inline constexpr std::string_view kShellName = "Window shell";

// An error of the window shell; its description is the shell's own text.
struct ShellError {
    std::string description;
};

// A serialized JSON value, as it travels to the page.
struct JsonText {
    std::string text;
    static JsonText null() { return {"null"}; }
    static JsonText from(const nlohmann::json& v) { return {v.dump()}; }
    static JsonText from(const nlohmann::ordered_json& v) { return {v.dump()}; }
    static JsonText string(std::string_view s);
};

class AppCore;

// Cheap, copyable handle of the running application. Valid from any thread.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // Sends an event with a JSON payload to every window of the application.
    std::expected<void, ShellError> emit(std::string_view event, const JsonText& payload) const;

    StateContainer& state() const;

    // The state of type T; a state that is not registered is a fault of the
    // program's assembly (see CommandMessage::state).
    template <class T>
    T* try_state() const {
        return state().try_get<T>();
    }

    explicit operator bool() const { return static_cast<bool>(core_); }
    const std::shared_ptr<AppCore>& core() const { return core_; }

private:
    std::shared_ptr<AppCore> core_;
};

// The page's side of one call: the window and the two callback ids. A
// backend supplies the sink that carries the reply back to the page.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Called exactly once, from any thread.
    virtual void deliver(bool success, JsonText value) = 0;
};

// Exactly one reply per call. Replying twice is a bug; dropping the channel
// without a reply sends nothing (the page's promise stays pending).
class ReplyChannel {
public:
    ReplyChannel() = default;
    explicit ReplyChannel(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
    ReplyChannel(ReplyChannel&&) noexcept = default;
    ReplyChannel& operator=(ReplyChannel&&) noexcept = default;

    void resolve(JsonText value);
    void reject(JsonText value);
    void reject_text(std::string_view text) { reject(JsonText::string(text)); }
    bool replied() const { return !sink_; }

private:
    std::unique_ptr<ReplySink> sink_;
};

struct Window {
    std::string label;
    AppHandle app;
};

struct CommandMessage {
    Window window;
    std::string name;    // UTF-8, exactly as the page wrote it
    nlohmann::json args;  // the argument value the page passed

    AppHandle app_handle() const { return window.app; }
    StateContainer& states() const { return window.app.state(); }
};

struct CommandCall {
    CommandMessage message;
    ReplyChannel reply;
};

using CommandHandler = std::function<void(CommandCall)>;

// Shared core of a running application: the state container, the command
// handler and the backend's event sink.
class AppCore {
public:
    virtual ~AppCore() = default;
    StateContainer states;
    CommandHandler handler;
    // Delivers an event to every window; the backend implements it.
    virtual std::expected<void, ShellError> emit_to_all(std::string_view event,
                                                        const JsonText& payload) = 0;
};

// A backend runs the event loop on the calling (main) thread until the last
// window is closed or the loop is told to quit.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::expected<void, ShellError> run(Context context, StateContainer states,
                                                CommandHandler handler) = 0;
};

// The backend linked into the program (GTK for the real program).
std::unique_ptr<Backend> make_default_backend();

class Builder {
public:
    Builder() = default;

    // Replaces the builder's command handler (there is exactly one).
    Builder& invoke_handler(CommandHandler handler) {
        handler_ = std::move(handler);
        return *this;
    }

    // Moves a state into the container; a second state of the same type is
    // refused with "state for type '<type>' is already being managed".
    template <class T>
    std::expected<void, std::string> manage(std::unique_ptr<T> value) {
        return states_.manage(std::move(value));
    }

    StateContainer& states() { return states_; }

    std::expected<void, ShellError> run(Context context) {
        return run(std::move(context), *make_default_backend());
    }
    std::expected<void, ShellError> run(Context context, Backend& backend) {
        return backend.run(std::move(context), std::move(states_), std::move(handler_));
    }

private:
    CommandHandler handler_ = [](CommandCall call) {
        call.reply.reject_text("command " + call.message.name + " not found");
    };
    StateContainer states_;
};

}  // namespace vestoro::shell
