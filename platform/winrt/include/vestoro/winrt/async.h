// Awaiting Windows Runtime operations and actions from runtime tasks: the
// task is suspended (never its worker thread) until the platform's
// completion callback resumes it on a worker. An operation that has already
// completed yields its results at once, as often as it is awaited. On
// failure the operation's error information is installed on the awaiting
// thread right before the HRESULT is returned, so AppError::windows(hr)
// captures it there.
//
//   auto device = co_await winrt::await_async(op);   // expected<ComPtr<IBluetoothDevice>, HRESULT>
#pragma once

#include "vestoro/tasks/runtime.h"
#include "vestoro/winrt/foundation.h"

#include <atomic>
#include <coroutine>
#include <expected>
#include <type_traits>

namespace vestoro::winrt {

template <class T>
struct AsyncResultOf {
    using type = T;
};
template <class I>
struct AsyncResultOf<I*> {
    using type = ComPtr<I>;
};

// What awaiting an IAsyncOperation<T> yields: the results (an owning ComPtr
// for interface results; it may be null) or the failure's HRESULT.
template <class T>
using AsyncResult = std::expected<typename AsyncResultOf<T>::type, HRESULT>;
using ActionResult = std::expected<void, HRESULT>;

namespace detail {

// The completion callback: resumes the waiting coroutine on a worker.
template <class Handler, class Async>
class ResumeHandler final : public Handler {
public:
    explicit ResumeHandler(std::coroutine_handle<> h) : h_(h) {}
    HRESULT QueryInterface(const IID* riid, void** out) override {
        if (!riid || !out) return E_POINTER;
        if (*riid == IUnknown::iid || *riid == IAgileObject::iid || *riid == Handler::iid) {
            *out = static_cast<Handler*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        const ULONG n = --count_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT Invoke(Async*, AsyncStatus) override {
        if (!resumed_.exchange(true)) tasks::Runtime::get().resume_later(h_);
        return S_OK;
    }

private:
    ~ResumeHandler() = default;
    std::coroutine_handle<> h_;
    std::atomic<ULONG> count_{1};
    std::atomic<bool> resumed_{false};
};

template <class Async>
bool has_completed(Async* async) {
    if (!async) return true;
    ComPtr<IAsyncInfo> info;
    if (failed(async->QueryInterface(&IAsyncInfo::iid, info.put_void())) || !info) return false;
    AsyncStatus status = AsyncStatus::Started;
    if (failed(info->get_Status(&status))) return false;
    return status != AsyncStatus::Started;
}

template <class Async, class Handler>
class AwaiterBase {
public:
    explicit AwaiterBase(ComPtr<Async> async) : async_(std::move(async)) {}
    bool await_ready() { return has_completed(async_.get()); }
    bool await_suspend(std::coroutine_handle<> h) {
        auto handler = ComPtr<Handler>::attach(new ResumeHandler<Handler, Async>(h));
        const HRESULT r = async_->put_Completed(handler.get());
        if (failed(r)) {
            suspend_error_ = r;
            return false;
        }
        return true;
    }

protected:
    ComPtr<Async> async_;
    HRESULT suspend_error_ = S_OK;
};

template <class T>
class OperationAwaiter : public AwaiterBase<IAsyncOperation<T>, IAsyncOperationCompletedHandler<T>> {
public:
    using AwaiterBase<IAsyncOperation<T>, IAsyncOperationCompletedHandler<T>>::AwaiterBase;
    AsyncResult<T> await_resume() {
        if (failed(this->suspend_error_)) return std::unexpected(this->suspend_error_);
        if (!this->async_) return std::unexpected(E_POINTER);
        T value{};
        const HRESULT r = this->async_->GetResults(&value);
        if (failed(r)) return std::unexpected(r);
        if constexpr (std::is_pointer_v<T>) {
            return ComPtr<std::remove_pointer_t<T>>::attach(value);
        } else {
            return value;
        }
    }
};

class ActionAwaiter : public AwaiterBase<IAsyncAction, IAsyncActionCompletedHandler> {
public:
    using AwaiterBase::AwaiterBase;
    ActionResult await_resume() {
        if (failed(suspend_error_)) return std::unexpected(suspend_error_);
        if (!async_) return std::unexpected(E_POINTER);
        const HRESULT r = async_->GetResults();
        if (failed(r)) return std::unexpected(r);
        return {};
    }
};

}  // namespace detail

// The awaiter holds its own reference to the operation for as long as the
// co_await lasts.
template <class T>
detail::OperationAwaiter<T> await_async(ComPtr<IAsyncOperation<T>> operation) {
    return detail::OperationAwaiter<T>(std::move(operation));
}
inline detail::ActionAwaiter await_async(ComPtr<IAsyncAction> action) {
    return detail::ActionAwaiter(std::move(action));
}

}  // namespace vestoro::winrt
