// Command calls per second through the headless shell: sequential (each call
// waits for its reply) and concurrent (all calls in flight at once).
#include "command_interface/command_layer.h"
#include "command_interface/dispatch.h"
#include "command_interface/run_app.h"

#include "vestoro/window_shell/headless.h"

#include <benchmark/benchmark.h>

#include <vector>

using vestoro::shell::headless::HeadlessApp;
namespace ci = vestoro::command_interface;

namespace {

constexpr int kCalls = 100'000;

// The program's dispatcher, with one cheap task command in front of it: it
// decodes an argument on a worker and answers.
vestoro::shell::Builder cheap_app() {
    // Every name except "echo" goes to the program's own dispatcher.
    auto b = ci::build_app();
    b.invoke_handler([](vestoro::shell::CommandCall call) {
        if (call.message.name != "echo") return ci::dispatch_command(std::move(call));
        // The coroutine lambda is called at once with the call moved in; a failed decode rejects
        // with its error text, otherwise the number is resolved back as a string.
        ci::spawn_detached([](vestoro::shell::CommandCall call) -> vestoro::tasks::Task<void> {
            auto v = ci::decode_arg<std::uint64_t>(call.message, "echo", "n");
            if (!v) {
                call.reply.reject_text(v.error());
                co_return;
            }
            call.reply.resolve({std::to_string(*v)});
        }(std::move(call)));
    });
    return b;
}

void BM_SequentialTaskCommands(benchmark::State& state) {
    HeadlessApp app(cheap_app());
    for (auto _ : state) {
        // call() waits for each reply before the next call.
        for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(app->call("echo", {{"n", i}}));
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_ConcurrentTaskCommands(benchmark::State& state) {
    HeadlessApp app(cheap_app());
    // Reserved once; clear() keeps the capacity, so the timed loop does not reallocate.
    std::vector<std::future<vestoro::shell::headless::Reply>> replies;
    replies.reserve(kCalls);
    for (auto _ : state) {
        replies.clear();
        // All 100,000 calls are issued before any reply is awaited.
        for (int i = 0; i < kCalls; ++i) replies.push_back(app->invoke("echo", {{"n", i}}));
        for (auto& r : replies) benchmark::DoNotOptimize(r.get());
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_SequentialUnknownCommands(benchmark::State& state) {
    HeadlessApp app(ci::build_app());
    for (auto _ : state) {
        // An unknown name measures the dispatcher's rejection path.
        for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(app->call("nope", nlohmann::json::object()));
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

}  // namespace

BENCHMARK(BM_SequentialTaskCommands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConcurrentTaskCommands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialUnknownCommands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
