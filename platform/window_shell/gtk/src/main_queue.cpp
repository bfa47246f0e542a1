#include "internal.h"

namespace vestoro::shell::gtk {

namespace {

// How long the loop stays awake for an owed job. Waking a sleeping main
// thread costs tens of µs in a virtual machine, about what a task command
// takes from post to reply; past this the loop sleeps as before, so a long
// command costs the main thread only this much.
constexpr gint64 kStayAwakeMicros = 250;

}  // namespace

// The source is ready whenever the queue holds something; producers wake the
// context once when the queue goes from empty to not empty.
struct MainQueue::Source {
    GSource base;
    MainQueue* queue;
};

namespace {

gboolean queue_prepare(GSource* source, gint* timeout) {
    const MainQueue* queue = reinterpret_cast<MainQueue::Source*>(source)->queue;
    if (queue->pending()) return TRUE;
    *timeout = queue->block_timeout();
    return FALSE;
}

gboolean queue_check(GSource* source) { return reinterpret_cast<MainQueue::Source*>(source)->queue->pending(); }

gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<MainQueue::Source*>(source)->queue->drain();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kQueueFuncs = {queue_prepare, queue_check, queue_dispatch, nullptr, nullptr, nullptr};

}  // namespace

MainQueue::MainQueue() : context_(g_main_context_ref(g_main_context_default())) {
    auto* s = reinterpret_cast<Source*>(g_source_new(&kQueueFuncs, sizeof(Source)));
    s->queue = this;
    g_source_set_priority(&s->base, G_PRIORITY_DEFAULT);
    g_source_set_name(&s->base, "vestoro main queue");
    g_source_attach(&s->base, context_);
    source_ = &s->base;
}

MainQueue::~MainQueue() {
    close();
    g_main_context_unref(context_);
}

void MainQueue::post(Job job) {
    bool wake = false;
    {
        std::lock_guard lk(m_);
        if (closed_) return;  // the shell has stopped: nothing more reaches the page
        wake = jobs_.empty();
        jobs_.push_back(std::move(job));
        pending_.store(true, std::memory_order_release);
    }
    if (wake) g_main_context_wakeup(context_);
}

bool MainQueue::pending() const { return pending_.load(std::memory_order_acquire); }

void MainQueue::expect() {
    owed_.fetch_add(1, std::memory_order_relaxed);
    awake_until_ = g_get_monotonic_time() + kStayAwakeMicros;
}

void MainQueue::settle() { owed_.fetch_sub(1, std::memory_order_relaxed); }

int MainQueue::block_timeout() const {
    if (owed_.load(std::memory_order_relaxed) > 0 && g_get_monotonic_time() < awake_until_) return 0;
    return -1;
}

void MainQueue::drain() {
    std::vector<Job> batch;
    {
        std::lock_guard lk(m_);
        batch.swap(jobs_);
        pending_.store(false, std::memory_order_relaxed);
    }
    // In the order they were queued; what they queue meanwhile runs next time.
    for (Job& job : batch) job();
}

void MainQueue::close() {
    std::vector<Job> dropped;
    {
        std::lock_guard lk(m_);
        if (closed_) return;
        closed_ = true;
        dropped.swap(jobs_);
        pending_.store(false, std::memory_order_relaxed);
    }
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }
}

}  // namespace vestoro::shell::gtk
