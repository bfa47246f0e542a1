/*
 * Implements Link, a duplex byte channel between the program's socket streams and a simulated
 * instrument, and Instrument, the handle that drives its far side. Program stores end up in
 * `output`, either directly or through the `stores` queue. Instrument sends land in `input`, and
 * at most one pending load is satisfied from `input`. For links with a TCP endpoint, a detached
 * io_loop thread moves bytes between the socket and these buffers, and an eventfd wakes it from
 * poll. State is guarded by `m`, completions are collected in a Later list under the lock and
 * posted after it is released, and `cv` is notified so Instrument waiters recheck their
 * conditions.
 */
#include "sim_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace vestoro::winrt::sim {

namespace detail {

namespace {

// Bytes read ahead from a TCP instrument before reading pauses.
constexpr std::size_t kMaxInput = 64 * 1024;

using Later = std::vector<std::function<void()>>;

// Called only after `m` is released, so completions reach impl::post without the lock held. The
// list is cleared because its jobs were moved from.
void run_later(Later& later) {
    for (auto& job : later) impl::post(std::move(job));
    later.clear();
}

}  // namespace

Link::Link(std::shared_ptr<DeviceRecord> d, std::u16string id) : device(std::move(d)), device_id(std::move(id)) {}

Link::~Link() {
    // io_loop sets fd_ to -1 after closing the socket, so the destructor only closes a socket the
    // loop never took over.
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

HRESULT Link::connect_tcp(const LoopbackEndpoint& endpoint) {
    // Non-loopback hosts are refused before any parsing.
    if (!is_loopback(endpoint.host)) return E_ACCESSDENIED;
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // Only numeric addresses are parsed, IPv4 first and then IPv6. Anything else yields
    // E_INVALIDARG.
    if (inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint.port);
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint.port);
        len = sizeof(sockaddr_in6);
    } else {
        return E_INVALIDARG;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return hresult_from_win32(8);  // not enough resources
    // The connect blocks, because non-blocking mode is set only after it succeeds.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        const int e = errno;
        ::close(fd);
        // A timeout maps to HRESULT_TIMED_OUT, and every other errno maps to connection refused.
        return e == ETIMEDOUT ? HRESULT_TIMED_OUT : HRESULT_CONNECTION_REFUSED;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Other threads write to this eventfd to interrupt io_loop's poll when stores, loads or a
    // close arrive.
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        return hresult_from_win32(8);
    }
    std::lock_guard lk(m);
    fd_ = fd;
    wake_fd_ = wake;
    tcp_ = true;
    return S_OK;
}

void Link::open() {
    {
        std::lock_guard lk(m);
        // counted_open_ makes sure open_links is decremented once, by whichever of close_local or
        // hang_up comes first.
        counted_open_ = true;
        device->open_links.fetch_add(1);
        device->forced_disconnected = false;
    }
    // The thread keeps the link alive through shared_from_this until the loop exits, so the link
    // must already be owned by a shared_ptr.
    if (tcp_) std::thread([self = shared_from_this()] { self->io_loop(); }).detach();
}

void Link::wake() {
    // On links without TCP this does nothing.
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void Link::satisfy_load_locked(Later& later) {
    if (!load) return;
    const UINT32 count = load->count;
    // For example, with count 10 and 4 bytes buffered, the load waits, unless partial or hung_up
    // delivers those 4 bytes. After a hang-up with nothing buffered, it completes with 0 bytes. A
    // count of 0 completes at once with an empty result.
    const bool ready = count == 0 || input.size() >= count || (load->partial && !input.empty()) || hung_up;
    if (!ready) return;
    // Capping at count leaves any extra input for the next load.
    const std::size_t n = std::min<std::size_t>(count, input.size());
    std::string bytes = input.substr(0, n);
    input.erase(0, n);
    later.push_back([done = std::move(load->done), bytes = std::move(bytes)] { done(bytes); });
    // Clearing the load lets the next start_load proceed.
    load.reset();
}

void Link::stop_counting_locked() {
    if (!counted_open_) return;
    counted_open_ = false;
    device->open_links.fetch_sub(1);
}

void Link::flush_held_locked(Later& later) {
    // Held stores reach output in queue order, and each one reports its full size.
    while (!stores.empty()) {
        auto s = std::move(stores.front());
        stores.pop_front();
        output += s.bytes;
        const auto n = static_cast<UINT32>(s.bytes.size());
        later.push_back([done = std::move(s.done), n] { done(n); });
    }
}

HRESULT Link::start_load(UINT32 count, bool partial, LoadDone done) {
    Later later;
    {
        std::lock_guard lk(m);
        if (closed) return impl::raise(RO_E_CLOSED);
        // Only one load may be pending at a time.
        if (load) return impl::raise(E_ILLEGAL_METHOD_CALL);
        load = PendingLoad{count, partial, std::move(done)};
        satisfy_load_locked(later);
    }
    cv.notify_all();
    run_later(later);
    wake();  // reading may have paused on a full buffer
    return S_OK;
}

HRESULT Link::store(std::string bytes, StoreDone done) {
    Later later;
    {
        std::lock_guard lk(m);
        if (closed) return impl::raise(RO_E_CLOSED);
        // After a hang-up the call still returns S_OK, and the failure arrives through the
        // callback.
        if (hung_up) {
            later.push_back([done = std::move(done)] {
                done(std::unexpected(HRESULT_CONNECTION_RESET));
            });
        } else if (tcp_ || hold) {
            stores.push_back(PendingStore{std::move(bytes), std::move(done)});
        } else {
            output += bytes;
            const auto n = static_cast<UINT32>(bytes.size());
            later.push_back([done = std::move(done), n] { done(n); });
        }
    }
    cv.notify_all();
    run_later(later);
    if (tcp_) wake();
    return S_OK;
}

void Link::close_local() {
    Later later;
    {
        std::lock_guard lk(m);
        // A second close does nothing.
        if (closed) return;
        closed = true;
        if (load) {
            later.push_back([done = std::move(load->done)] { done(std::unexpected(HRESULT_OPERATION_ABORTED)); });
            load.reset();
        }
        for (auto& s : stores)
            later.push_back([done = std::move(s.done)] { done(std::unexpected(HRESULT_OPERATION_ABORTED)); });
        stores.clear();
        stop_counting_locked();
    }
    cv.notify_all();
    run_later(later);
    // The wake lets io_loop see `closed`, leave its loop and close the socket.
    wake();
}

bool Link::is_closed() const {
    std::lock_guard lk(m);
    return closed;
}

void Link::instrument_send(std::string_view bytes) {
    Later later;
    {
        std::lock_guard lk(m);
        // Sends after a close or hang-up are dropped.
        if (closed || hung_up) return;
        input.append(bytes);
        satisfy_load_locked(later);
    }
    cv.notify_all();
    run_later(later);
}

void Link::hang_up(HRESULT store_error) {
    Later later;
    {
        std::lock_guard lk(m);
        if (closed || hung_up) return;
        hung_up = true;
        // With hung_up set, a pending load completes with whatever is buffered, possibly nothing.
        satisfy_load_locked(later);
        // Queued stores fail with store_error. Later calls to store report connection reset
        // instead.
        for (auto& s : stores)
            later.push_back([done = std::move(s.done), store_error] { done(std::unexpected(store_error)); });
        stores.clear();
        stop_counting_locked();
    }
    cv.notify_all();
    run_later(later);
}

// Serves a TCP link until the program closes it: reads what the endpoint
// sends into `input`, writes the stores in order.
void Link::io_loop() {
    for (;;) {
        short events = 0;
        {
            std::lock_guard lk(m);
            if (closed) break;
            if (!hung_up) {
                // When input reaches kMaxInput, reading pauses until start_load consumes input and
                // wakes the loop.
                if (input.size() < kMaxInput) events |= POLLIN;
                if (!stores.empty()) events |= POLLOUT;
            }
        }
        // poll ignores an fd of -1, so with nothing to do the loop blocks only on the eventfd.
        pollfd fds[2] = {{events ? fd_ : -1, events, 0}, {wake_fd_, POLLIN, 0}};
        // A poll failure other than EINTR becomes a hang-up, after which the loop waits on the
        // eventfd until the link is closed.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            hang_up(HRESULT_CONNECTION_RESET);
            continue;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t drained = 0;
            (void)!::read(wake_fd_, &drained, sizeof drained);
        }
        const short re = fds[0].revents;
        // POLLHUP and POLLERR also lead to recv, so that end-of-stream or an error is observed.
        if ((events & POLLIN) && (re & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                Later later;
                {
                    std::lock_guard lk(m);
                    if (!closed) {
                        input.append(buf, static_cast<std::size_t>(n));
                        satisfy_load_locked(later);
                    }
                }
                cv.notify_all();
                run_later(later);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                hang_up(HRESULT_CONNECTION_RESET);
                continue;
            }
        }
        if ((events & POLLOUT) && (re & (POLLOUT | POLLERR | POLLHUP))) {
            Later later;
            bool broken = false;
            {
                std::lock_guard lk(m);
                // The loop sends the front store until the socket would block. s.written keeps
                // partial progress, so the next POLLOUT resumes mid-store.
                while (!stores.empty() && !closed) {
                    auto& s = stores.front();
                    if (s.written < s.bytes.size()) {
                        const ssize_t n =
                            ::send(fd_, s.bytes.data() + s.written, s.bytes.size() - s.written, MSG_NOSIGNAL);
                        if (n < 0) {
                            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) broken = true;
                            break;
                        }
                        s.written += static_cast<std::size_t>(n);
                        if (s.written < s.bytes.size()) break;
                    }
                    const auto count = static_cast<UINT32>(s.bytes.size());
                    // A store completes, with its full size, only once all of its bytes are sent.
                    later.push_back([done = std::move(s.done), count] { done(count); });
                    stores.pop_front();
                }
            }
            run_later(later);
            // hang_up takes `m` itself, so it runs after the lock is released.
            if (broken) hang_up(HRESULT_CONNECTION_RESET);
        }
    }
    // The endpoint sees the close at once, whoever still holds the link.
    std::lock_guard lk(m);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace detail

Instrument::Instrument(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}

std::u16string Instrument::device_id() const { return link_->device_id; }

void Instrument::send(std::string_view bytes) { link_->instrument_send(bytes); }

std::string Instrument::receive(std::size_t max_bytes, Timeout timeout) {
    std::unique_lock lk(link_->m);
    // Waits for any output or for the timeout, then returns up to max_bytes. The result is empty
    // if nothing arrived.
    link_->cv.wait_for(lk, timeout, [&] { return !link_->output.empty(); });
    const std::size_t n = std::min(max_bytes, link_->output.size());
    std::string out = link_->output.substr(0, n);
    link_->output.erase(0, n);
    return out;
}

std::string Instrument::receive_exactly(std::size_t count, Timeout timeout) {
    std::unique_lock lk(link_->m);
    // On timeout this returns whatever is there, possibly fewer than count bytes.
    link_->cv.wait_for(lk, timeout, [&] { return link_->output.size() >= count; });
    const std::size_t n = std::min(count, link_->output.size());
    std::string out = link_->output.substr(0, n);
    link_->output.erase(0, n);
    return out;
}

std::string Instrument::take_received() {
    std::lock_guard lk(link_->m);
    return std::exchange(link_->output, {});
}

bool Instrument::load_pending() const {
    std::lock_guard lk(link_->m);
    return link_->load.has_value();
}

bool Instrument::wait_load_pending(Timeout timeout) {
    std::unique_lock lk(link_->m);
    // The result is the predicate's value, so false means the timeout passed with no load pending.
    return link_->cv.wait_for(lk, timeout, [&] { return link_->load.has_value(); });
}

void Instrument::hold_stores(bool hold) {
    detail::Later later;
    {
        std::lock_guard lk(link_->m);
        link_->hold = hold;
        // Releasing the hold flushes every queued store into output at once.
        if (!hold) link_->flush_held_locked(later);
    }
    link_->cv.notify_all();
    detail::run_later(later);
}

std::size_t Instrument::pending_stores() const {
    std::lock_guard lk(link_->m);
    return link_->stores.size();
}

bool Instrument::wait_pending_stores(std::size_t count, Timeout timeout) {
    std::unique_lock lk(link_->m);
    // Waits until at least count stores are queued.
    return link_->cv.wait_for(lk, timeout, [&] { return link_->stores.size() >= count; });
}

void Instrument::hang_up() { link_->hang_up(HRESULT_CONNECTION_RESET); }

bool Instrument::closed() const { return link_->is_closed(); }

bool Instrument::wait_closed(Timeout timeout) {
    std::unique_lock lk(link_->m);
    return link_->cv.wait_for(lk, timeout, [&] { return link_->closed; });
}

}  // namespace vestoro::winrt::sim
