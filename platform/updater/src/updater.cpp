#include "vestoro/updater/updater.h"

#include "build_settings.h"
#include "check.h"
#include "dialog.h"
#include "fetch_helper.h"
#include "hooks.h"
#include "install.h"
#include "manifest.h"
#include "vestoro/tasks/completion.h"
#include "vestoro/tasks/spawn.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace vestoro::updater {

namespace {

// A step's failure when it threw: nothing may leave its thread.
template <class T>
std::expected<T, std::string> guarded(const std::function<std::expected<T, std::string>()>& step) noexcept {
    try {
        return step();
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        try {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
        }
    } catch (...) {
    }
    return std::unexpected(std::string(kOutOfMemory));
}

// Runs a blocking step on a thread of its own, so that a slow network never
// holds a runtime worker; the task waits on the completion.
template <class T>
tasks::Task<std::expected<T, std::string>> on_own_thread(std::function<std::expected<T, std::string>()> step) {
    std::shared_ptr<tasks::Completion<std::expected<T, std::string>>> done;
    try {
        done = std::make_shared<tasks::Completion<std::expected<T, std::string>>>();
        std::thread([done, step = std::move(step)]() noexcept {
            auto result = guarded(step);
            try {
                done->set(std::move(result));
            } catch (...) {
                // Only handing the result on can fail here, and the step's
                // memory is free again by now.
            }
        }).detach();
    } catch (const std::system_error& e) {
        co_return std::unexpected(std::string("cannot start a thread: ") + e.what());
    } catch (const std::bad_alloc&) {
        co_return std::unexpected(std::string(kOutOfMemory));
    }
    co_return co_await *done;
}

TransferOptions transfer_options() {
    TransferOptions options;
#ifdef VESTORO_TEST_BUILD
    options.ca_file = testing::hooks().ca_file;
#endif
    return options;
}

CheckReport failed(std::string why) { return {Outcome::Failed, std::move(why)}; }

constexpr std::string_view kRestartTitle = "Ready to Restart";
constexpr std::string_view kRestartText =
    "The installation was successful, do you want to restart the application now?";

}  // namespace

tasks::Task<CheckReport> run_check(CheckSettings s) {
    if (s.config.endpoints.empty()) co_return failed("no update endpoint is configured");
    auto key = minisign::parse_public_key(s.config.public_key);
    if (!key) co_return failed("update key: " + key.error());
    TransferOptions transfer = transfer_options();
    transfer.limits = s.limits.manifest;

    std::optional<Release> release;
    std::string last_error;
    for (const auto& endpoint : s.config.endpoints) {
        const std::string url = expand_endpoint(endpoint, s.current.to_string());
        // Operands of co_await are named locals: GCC 12 may destroy
        // temporaries there twice.
        // The update helper makes the transfer: the program loads libcurl only
        // for a download the user accepted (or the page's own requests).
        std::function<std::expected<std::string, std::string>()> fetch = [url, transfer] {
            return fetch_manifest(url, transfer);
        };
        auto body = co_await on_own_thread<std::string>(std::move(fetch));
        if (!body) {
            last_error = "manifest " + url + ": " + body.error();
            continue;
        }
        auto parsed = parse_manifest(*body);
        if (!parsed) {
            last_error = parsed.error();
            continue;
        }
        if (!*parsed) co_return CheckReport{Outcome::UpToDate, "no package for " + std::string(kPlatformKey)};
        release = std::move(**parsed);
        break;
    }
    if (!release) co_return failed(last_error);
    if (!is_update(*release, s.current)) co_return CheckReport{Outcome::UpToDate, {}};

    // What can be checked without the package is checked before asking, so
    // that the user is not asked about an update that cannot install.
    auto signature = minisign::parse_signature(release->signature);
    if (!signature) co_return failed("signature: " + signature.error());
    if (auto ok = minisign::check_signer(*key, *signature); !ok) co_return failed("signature: " + ok.error());

    if (!s.config.dialog) co_return CheckReport{Outcome::Declined, "no dialog is configured"};
    std::string title = question_title(s.product_name);
    std::string text = question_text(s.product_name, *release, s.current);
    const bool install = co_await ask(std::move(title), std::move(text), s.product_name);
    if (!install) co_return CheckReport{Outcome::Declined, {}};

    std::filesystem::path target = s.install_target;
    if (target.empty()) {
        auto exe = running_executable();
        if (!exe) co_return failed(exe.error());
        target = std::move(*exe);
    }
    transfer.limits = s.limits.package;
    std::function<std::expected<std::monostate, std::string>()> install_step =
        [request = InstallRequest{release->url, *key, *signature, target, transfer}]()
        -> std::expected<std::monostate, std::string> {
        if (auto ok = download_verify_install(request); !ok) return std::unexpected(ok.error());
        return std::monostate{};
    };
    auto installed = co_await on_own_thread<std::monostate>(std::move(install_step));
    if (!installed) co_return failed(installed.error());

    std::string restart_title(kRestartTitle), restart_text(kRestartText);
    const bool restart = co_await ask(std::move(restart_title), std::move(restart_text), s.product_name);
    if (!restart) co_return CheckReport{Outcome::Installed, {}};
#ifdef VESTORO_TEST_BUILD
    if (auto hook = testing::hooks().restart) {
        hook(target, own_arguments());
        co_return CheckReport{Outcome::Restarting, {}};
    }
#endif
    co_return CheckReport{Outcome::Installed, exec_program(target, own_arguments())};
}

// --- the entry points -------------------------------------------------------

namespace {

std::mutex g_mutex;
std::optional<CheckSettings> g_settings;  // from start()
std::atomic<bool> g_running{false};

tasks::Task<void> run_detached(CheckSettings settings) {
    struct Running {
        ~Running() { g_running.store(false); }
    };
    CheckReport report{Outcome::Failed, {}};
    {
        Running running;  // cleared on every path, before anyone hears of the end
        // A check reports its failures; running out of memory is the one
        // that can throw.
        try {
            report = co_await run_check(std::move(settings));
        } catch (const std::bad_alloc&) {
            report.detail = kOutOfMemory;
        } catch (const std::exception& e) {
            report.detail = e.what();
        }
    }
#ifdef VESTORO_TEST_BUILD
    if (auto hook = testing::hooks().finished) hook(report);
#endif
    (void)report;
}

void launch() noexcept {
    // One check at a time: a second would ask the same question twice. An
    // event during a check joins it; every transfer of a check ends within
    // its time limit, so only a question waiting for the user keeps a check
    // running longer, and the next event after that runs a new check.
    if (g_running.exchange(true)) return;
    try {
        std::optional<CheckSettings> settings;
        {
            std::lock_guard lk(g_mutex);
            settings = g_settings;
        }
        if (!settings) {
            g_running.store(false);
            return;
        }
        auto handle = tasks::spawn(run_detached(std::move(*settings)));  // dropped: the check runs on its own
    } catch (...) {
        g_running.store(false);  // not started: the next event tries again
    }
}

}  // namespace

void start(const shell::Context& context) {
    if (!context.updater.active) return;
    CheckSettings settings{context.product_name, context.version, context.updater, {}};
#ifdef VESTORO_TEST_BUILD
    if (auto target = testing::hooks().install_target) settings.install_target = *target;
    if (auto limits = testing::hooks().limits) settings.limits = *limits;
#endif
    if (settings.install_target.empty()) {
        // Resolved now: once replaced, /proc/self/exe names the deleted file.
        if (auto exe = running_executable()) settings.install_target = std::move(*exe);
    }
    {
        std::lock_guard lk(g_mutex);
        g_settings = std::move(settings);
    }
    launch();
}

void check_again() { launch(); }

UpdateLimits build_limits() {
    return {{build::kManifestMaxBytes, build::kManifestTimeLimit}, {build::kPackageMaxBytes, build::kPackageTimeLimit}};
}

shell::UpdaterConfig build_settings() {
    shell::UpdaterConfig c;
    c.active = true;
    c.dialog = true;
    c.endpoints = {std::string(build::kEndpoint)};
    c.public_key = std::string(build::kPublicKey);
    return c;
}

#ifdef VESTORO_TEST_BUILD
namespace testing {

namespace {
std::mutex g_hooks_mutex;
Hooks g_hooks;
}  // namespace

void set_hooks(Hooks h) {
    std::lock_guard lk(g_hooks_mutex);
    g_hooks = std::move(h);
}

Hooks hooks() {
    std::lock_guard lk(g_hooks_mutex);
    return g_hooks;
}

}  // namespace testing
#endif

}  // namespace vestoro::updater
