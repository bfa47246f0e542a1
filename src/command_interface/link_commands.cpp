#include "command_interface/link_commands.h"

#include "bluetooth/mod.h"
#include "command_interface/command_layer.h"
#include "command_interface/link.h"

#include "vestoro/tasks/sleep.h"
#include "vestoro/tasks/spawn.h"

#include <atomic>
#include <stdexcept>
#include <utility>
#include <variant>

namespace vestoro::command_interface {

namespace {

#ifdef VESTORO_TEST_BUILD
std::atomic<std::int64_t> g_keep_alive_pause_ms{0};
std::atomic<bool> g_hold_keep_alives{false};
std::atomic<std::size_t> g_held_keep_alives{0};
std::atomic<std::size_t> g_running_loops{0};
std::atomic<bool> g_hold_closes{false};
std::atomic<std::size_t> g_held_closes{0};

tasks::Task<void> keep_alive_pause() {
    const auto ms = g_keep_alive_pause_ms.load(std::memory_order_relaxed);
    co_await tasks::sleep(ms > 0 ? std::chrono::milliseconds(ms) : kKeepAlivePause);
    if (!g_hold_keep_alives.load()) co_return;
    g_held_keep_alives.fetch_add(1);
    while (g_hold_keep_alives.load()) co_await tasks::sleep(std::chrono::milliseconds(2));
    g_held_keep_alives.fetch_sub(1);
}

// Counted from the spawn, so a loop that has not started yet counts too.
void count_started_loop() { g_running_loops.fetch_add(1); }
struct RunningLoop {
    RunningLoop() = default;
    ~RunningLoop() { g_running_loops.fetch_sub(1); }
    RunningLoop(const RunningLoop&) = delete;
    RunningLoop& operator=(const RunningLoop&) = delete;
};
#else
tasks::Task<void> keep_alive_pause() { return tasks::sleep(kKeepAlivePause); }
void count_started_loop() {}
struct RunningLoop {};
#endif

ConnectionState& link_state(const shell::AppHandle& app) {
    auto* state = app.try_state<ConnectionState>();
    if (!state) throw std::logic_error("the connection state is not registered");
    return *state;
}

AppError shell_error(shell::ShellError error) { return AppError(AppError::WindowShell{std::move(error)}); }

}  // namespace

#ifdef VESTORO_TEST_BUILD
namespace test_hooks {
void set_keep_alive_pause(std::chrono::milliseconds pause) {
    g_keep_alive_pause_ms.store(pause.count(), std::memory_order_relaxed);
}
void hold_keep_alives(bool hold) { g_hold_keep_alives.store(hold); }
std::size_t held_keep_alives() { return g_held_keep_alives.load(); }
std::size_t running_loops() { return g_running_loops.load(); }
void hold_closes(bool hold) { g_hold_closes.store(hold); }
std::size_t held_closes() { return g_held_closes.load(); }
}  // namespace test_hooks
#endif

namespace detail {
#ifdef VESTORO_TEST_BUILD
tasks::Task<void> close_pause() {
    if (!g_hold_closes.load()) co_return;
    g_held_closes.fetch_add(1);
    while (g_hold_closes.load()) co_await tasks::sleep(std::chrono::milliseconds(2));
    g_held_closes.fetch_sub(1);
}
#else
tasks::Task<void> close_pause() { co_return; }
#endif
}  // namespace detail

tasks::Task<LoopResult> send_loop(shell::AppHandle app, bluetooth::ConnectionId own) {
    [[maybe_unused]] RunningLoop running;
    ConnectionState& connection = link_state(app);
    while (true) {
        co_await keep_alive_pause();
        auto state = co_await connection.read();
        // Our link is gone (cleared, or replaced by a newer one): nothing
        // of ours is left to keep alive or to tear down.
        if (state->connection_id() != own) co_return LoopResult{};
        if (auto sent = co_await state->send_message(kKeepAlive); sent) continue;
        // The link's lock order (see end_link_locked): closing now, still
        // as a reader, aborts a pending load, so the receive loop lets go of
        // its read lock and the write request below cannot wait behind a
        // silent instrument. The tear-down's own Close decides the outcome.
        (void)state->connection()->close();
        break;
    }
    {
        auto state = co_await connection.write();
        const auto stored = state->connection_id();
        // A newer link belongs to newer loops; leave it and its page alone.
        if (stored != 0 && stored != own) co_return LoopResult{};
        if (auto closed = detail::close_stored_link(*state); !closed) co_return std::unexpected(std::move(closed.error()));
    }
    if (auto emitted = app.emit("bluetooth_disconnect", shell::JsonText::null()); !emitted) {
        co_return std::unexpected(shell_error(std::move(emitted.error())));
    }
    co_return LoopResult{};
}

tasks::Task<LoopResult> receive_loop(shell::AppHandle app, bluetooth::ConnectionId own) {
    [[maybe_unused]] RunningLoop running;
    ConnectionState& connection = link_state(app);
    // With Partial a load yields 0 bytes only at the end of the stream; a
    // second empty load in a row is taken as that end, so the loop cannot
    // spin on a link the instrument has hung up.
    bool last_load_empty = false;
    while (true) {
        auto state = co_await connection.read();
        if (state->connection_id() != own) co_return LoopResult{};
        auto outcome = co_await state->receive_message(kReadSize);
        if (auto* text = std::get_if<std::string>(&outcome)) {
            if (text->empty()) {
                if (last_load_empty) co_return LoopResult{};
                last_load_empty = true;
            } else {
                last_load_empty = false;
            }
            if (auto emitted = app.emit("bluetooth_message", shell::JsonText::string(*text)); !emitted) {
                co_return std::unexpected(shell_error(std::move(emitted.error())));
            }
            continue;
        }
        if (std::holds_alternative<bluetooth::ReceiveEnded>(outcome)) co_return LoopResult{};
        const std::string message = std::get<AppError>(outcome).to_string();
        if (auto emitted = app.emit("bluetooth_async_error", shell::JsonText::string(message)); !emitted) {
            co_return std::unexpected(shell_error(std::move(emitted.error())));
        }
        co_return LoopResult{};
    }
}

void start_link_loops(const shell::AppHandle& app, bluetooth::ConnectionId own,
                      std::optional<LoopJoinHandle>& send_slot, std::optional<LoopJoinHandle>& receive_slot) {
    count_started_loop();
    send_slot = tasks::spawn(send_loop(app, own));
    count_started_loop();
    receive_slot = tasks::spawn(receive_loop(app, own));
}

tasks::Task<std::expected<void, AppError>> connect_bluetooth_device(ConnectionState& connection,
                                                                    ReceiveLoopHandle& receive_handle,
                                                                    SendLoopHandle& send_handle, shell::AppHandle app,
                                                                    std::string device_id) {
    // The lock order of every path that ends a link (see end_link_locked):
    // both handle mutexes, then the write lock, all held from the closing of
    // the old link until the new link and its loops' handles are stored, so
    // no other close or connect can act in between.
    auto receive_slot = co_await receive_handle.lock();
    auto send_slot = co_await send_handle.lock();
    auto ended = co_await detail::end_link_locked(connection, *receive_slot, *send_slot);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    auto state = std::move(*ended);
    if (*send_slot) {
        // The receive half of the stop failed, so the old send loop still
        // runs. Its link is cleared now; it ends at its next pass once it can
        // see that. It is awaited rather than dropped: a send loop nobody
        // holds could still be in its tear-down when the new link's receive
        // loop waits on the instrument, and its write request would then hold
        // back the new link's readers.
        state.release();
        (void)co_await detail::join_loop(*std::exchange(*send_slot, std::nullopt));
        state = co_await connection.write();
    }

    auto opened = co_await bluetooth::open_link(std::move(device_id));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    *state = std::move(*opened);
    start_link_loops(app, state->connection_id(), *send_slot, *receive_slot);
    co_return std::expected<void, AppError>{};
}

tasks::Task<std::expected<void, AppError>> send_bluetooth_message(ConnectionState& connection, std::string message) {
    auto state = co_await connection.read();
    co_return co_await state->send_message(message);
}

tasks::Task<std::expected<void, AppError>> disconnect_bluetooth(ConnectionState& connection,
                                                                ReceiveLoopHandle& receive_handle,
                                                                SendLoopHandle& send_handle) {
    co_return co_await close_bluetooth_connection(connection, receive_handle, send_handle);
}

tasks::Task<void> connect_bluetooth_device_task(shell::CommandCall call) {
    constexpr std::string_view command = "connect_bluetooth_device";
    auto& connection = state<ConnectionState>(call.message, "connection", command);
    auto& receive_handle = state<ReceiveLoopHandle>(call.message, "receiveLoopHandle", command);
    auto& send_handle = state<SendLoopHandle>(call.message, "sendLoopHandle", command);
    shell::AppHandle app = call.message.app_handle();
    auto device_id = decode_arg<std::string>(call.message, command, "deviceId");
    if (!device_id) {
        call.reply.reject_text(device_id.error());
        co_return;
    }
    auto outcome = co_await connect_bluetooth_device(connection, receive_handle, send_handle, std::move(app),
                                                     std::move(*device_id));
    reply_unit(call.reply, outcome);
}

tasks::Task<void> send_bluetooth_message_task(shell::CommandCall call) {
    constexpr std::string_view command = "send_bluetooth_message";
    auto& connection = state<ConnectionState>(call.message, "connection", command);
    auto message = decode_arg<std::string>(call.message, command, "message");
    if (!message) {
        call.reply.reject_text(message.error());
        co_return;
    }
    auto outcome = co_await send_bluetooth_message(connection, std::move(*message));
    reply_unit(call.reply, outcome);
}

tasks::Task<void> disconnect_bluetooth_task(shell::CommandCall call) {
    constexpr std::string_view command = "disconnect_bluetooth";
    auto& connection = state<ConnectionState>(call.message, "connection", command);
    auto& receive_handle = state<ReceiveLoopHandle>(call.message, "receiveLoopHandle", command);
    auto& send_handle = state<SendLoopHandle>(call.message, "sendLoopHandle", command);
    auto outcome = co_await disconnect_bluetooth(connection, receive_handle, send_handle);
    reply_unit(call.reply, outcome);
}

}  // namespace vestoro::command_interface
