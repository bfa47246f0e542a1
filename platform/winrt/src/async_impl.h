// Internal: this layer's asynchronous operations and actions. They start in
// Started and are finished once, by a platform thread; the completion
// handler is called on a platform thread and released afterwards.
#pragma once

#include "object.h"
#include "pool.h"

#include <mutex>
#include <type_traits>

namespace vestoro::winrt::impl {

inline UINT32 next_async_id() {
    static std::atomic<UINT32> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
struct Stored {
    using type = T;
    static T out(const T& v) { return v; }
};
template <class I>
struct Stored<I*> {
    using type = ComPtr<I>;
    static I* out(const ComPtr<I>& v) {
        if (v) v->AddRef();
        return v.get();
    }
};

// Async is the ABI interface, Handler its completion handler; Result is
// void for actions.
template <class Async, class Handler, class Result>
class AsyncBase : public Object<Async, IAsyncInfo> {
public:
    using Value = typename Stored<Result>::type;

    HRESULT put_Completed(Handler* handler) override {
        if (!handler) return E_INVALIDARG;
        // Once the handler is set, a completion on another thread may resume
        // the awaiter, which then drops its reference before this returns.
        ComPtr<Async> self = ComPtr<Async>::copy(static_cast<Async*>(this));
        bool done = false;
        {
            std::lock_guard lk(m_);
            if (handler_ || handler_invoked_) return E_ILLEGAL_DELEGATE_ASSIGNMENT;
            handler_ = ComPtr<Handler>::copy(handler);
            done = status_ != AsyncStatus::Started;
        }
        if (done) post([self] { static_cast<AsyncBase*>(self.get())->invoke_handler(); });
        return S_OK;
    }
    HRESULT get_Completed(Handler** handler) override {
        if (!handler) return E_POINTER;
        std::lock_guard lk(m_);
        return hand_out(handler_, handler);
    }

    HRESULT get_Id(UINT32* id) override {
        if (!id) return E_POINTER;
        *id = id_;
        return S_OK;
    }
    HRESULT get_Status(AsyncStatus* status) override {
        if (!status) return E_POINTER;
        std::lock_guard lk(m_);
        *status = status_;
        return S_OK;
    }
    HRESULT get_ErrorCode(HRESULT* error) override {
        if (!error) return E_POINTER;
        std::lock_guard lk(m_);
        *error = error_;
        return S_OK;
    }

    // Finishing: call on a platform thread; the handler runs there at once.
    void finish_ok(Value value = {}) {
        {
            std::lock_guard lk(m_);
            if (status_ != AsyncStatus::Started) return;
            value_ = std::move(value);
            status_ = AsyncStatus::Completed;
        }
        invoke_handler();
    }
    void finish_error(HRESULT code, ComPtr<IErrorInfo> info) {
        {
            std::lock_guard lk(m_);
            if (status_ != AsyncStatus::Started) return;
            error_ = code;
            info_ = std::move(info);
            status_ = AsyncStatus::Error;
        }
        invoke_handler();
    }
    void finish_error(HRESULT code, std::u16string_view message = {}) {
        finish_error(code, make_error_info(code, message));
    }

protected:
    // The results' check shared by GetResults of operations and actions.
    HRESULT check_results() {
        std::lock_guard lk(m_);
        switch (status_) {
            case AsyncStatus::Completed: return S_OK;
            case AsyncStatus::Error:
                // Installed right before the failure is returned, on the caller's thread.
                SetErrorInfo(0, info_.get());
                return error_;
            default: return E_ILLEGAL_METHOD_CALL;
        }
    }
    std::mutex m_;
    Value value_{};

private:
    void invoke_handler() {
        ComPtr<Handler> handler;
        AsyncStatus status;
        {
            std::lock_guard lk(m_);
            if (!handler_ || handler_invoked_) return;
            handler_invoked_ = true;
            handler = std::move(handler_);
            status = status_;
        }
        (void)handler->Invoke(static_cast<Async*>(this), status);
        // The platform does not keep what a completion handler leaves behind.
        ComPtr<IErrorInfo> dropped;
        GetErrorInfo(0, dropped.put());
    }

    const UINT32 id_ = next_async_id();
    AsyncStatus status_ = AsyncStatus::Started;
    HRESULT error_ = S_OK;
    ComPtr<IErrorInfo> info_;
    ComPtr<Handler> handler_;
    bool handler_invoked_ = false;
};

template <class T>
class AsyncOperation final
    : public AsyncBase<IAsyncOperation<T>, IAsyncOperationCompletedHandler<T>, T> {
public:
    HRESULT GetResults(T* results) override {
        if (!results) return E_POINTER;
        const HRESULT r = this->check_results();
        if (failed(r)) return r;
        std::lock_guard lk(this->m_);
        *results = Stored<T>::out(this->value_);
        return S_OK;
    }

private:
    std::u16string_view runtime_class_name() const override { return u"Windows.Foundation.IAsyncOperation`1"; }
};

class AsyncAction final : public AsyncBase<IAsyncAction, IAsyncActionCompletedHandler, bool> {
public:
    HRESULT GetResults() override { return check_results(); }

private:
    std::u16string_view runtime_class_name() const override { return u"Windows.Foundation.IAsyncAction"; }
};

}  // namespace vestoro::winrt::impl
