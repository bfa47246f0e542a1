// Foundation interfaces of the stand-in Windows Runtime: string iteration,
// read-only vectors, closing, weak references, typed event delegates and
// asynchronous operations and actions. ABI style: methods return an
// HRESULT, results come through out-parameters.
#pragma once

#include "vestoro/winrt/com.h"
#include "vestoro/winrt/hstring.h"

#include <cstdint>

namespace vestoro::winrt {

// Identifiers of the parameterized interfaces, one specialization per
// instantiation that this layer uses (next to the element types).
template <class T>
struct VectorViewIid;
template <class T>
struct AsyncOperationIid;
template <class T>
struct AsyncOperationCompletedHandlerIid;
template <class TSender, class TArgs>
struct TypedEventHandlerIid;

template <class T>
struct IIterator;
template <class T>
struct IIterable;

template <>
struct IIterator<HSTRING> : IInspectable {
    static constexpr IID iid = make_guid("8C304EBB-6615-50A4-8829-879ECD443236");
    // A new reference to the current string; fails past the end.
    virtual HRESULT Current(HSTRING* current) = 0;
    virtual HRESULT HasCurrent(bool* has_current) = 0;
    virtual HRESULT MoveNext(bool* has_current) = 0;
    virtual HRESULT GetMany(UINT32 capacity, HSTRING* items, UINT32* actual) = 0;

protected:
    ~IIterator() = default;
};

template <>
struct IIterable<HSTRING> : IInspectable {
    static constexpr IID iid = make_guid("E2FCC7C1-3BFC-5A0B-B2B0-72E769D1CB7E");
    virtual HRESULT First(IIterator<HSTRING>** first) = 0;

protected:
    ~IIterable() = default;
};

// A read-only list. T is the ABI element type (an interface pointer here);
// GetAt hands out a new reference and fails at or past the end with E_BOUNDS.
template <class T>
struct IVectorView : IInspectable {
    static constexpr IID iid = VectorViewIid<T>::value;
    virtual HRESULT GetAt(UINT32 index, T* item) = 0;
    virtual HRESULT get_Size(UINT32* size) = 0;

protected:
    ~IVectorView() = default;
};

struct IClosable : IInspectable {
    static constexpr IID iid = make_guid("27C3ECD3-965D-43D9-AE71-2C50C22E8C6A");
    virtual HRESULT Close() = 0;

protected:
    ~IClosable() = default;
};

struct IWeakReference : IUnknown {
    static constexpr IID iid = make_guid("00000037-0000-0000-C000-000000000046");
    // The object's interface `riid` while it lives; null once it is gone.
    virtual HRESULT Resolve(const IID* riid, IInspectable** object) = 0;

protected:
    ~IWeakReference() = default;
};

struct IWeakReferenceSource : IUnknown {
    static constexpr IID iid = make_guid("00000038-0000-0000-C000-000000000046");
    virtual HRESULT GetWeakReference(IWeakReference** weak) = 0;

protected:
    ~IWeakReferenceSource() = default;
};

// An event delegate: the event source calls Invoke(sender, argument).
template <class TSender, class TArgs>
struct TypedEventHandler : IUnknown {
    static constexpr IID iid = TypedEventHandlerIid<TSender, TArgs>::value;
    virtual HRESULT Invoke(TSender sender, TArgs args) = 0;

protected:
    ~TypedEventHandler() = default;
};

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// Every operation and action also answers IAsyncInfo.
struct IAsyncInfo : IInspectable {
    static constexpr IID iid = make_guid("9879C587-133C-476C-9BF5-55846F29069C");
    virtual HRESULT get_Id(UINT32* id) = 0;
    virtual HRESULT get_Status(AsyncStatus* status) = 0;
    virtual HRESULT get_ErrorCode(HRESULT* error) = 0;

protected:
    ~IAsyncInfo() = default;
};

template <class T>
struct IAsyncOperation;

template <class T>
struct IAsyncOperationCompletedHandler : IUnknown {
    static constexpr IID iid = AsyncOperationCompletedHandlerIid<T>::value;
    virtual HRESULT Invoke(IAsyncOperation<T>* operation, AsyncStatus status) = 0;

protected:
    ~IAsyncOperationCompletedHandler() = default;
};

// An asynchronous operation that yields a T. The completion handler can be
// set once; it is called on a platform thread when the operation completes
// (at once, also on a platform thread, if it already has). GetResults may
// be called any number of times after completion and yields the same
// results each time; on a failed operation it returns the failure and
// installs its error information on the calling thread.
template <class T>
struct IAsyncOperation : IInspectable {
    static constexpr IID iid = AsyncOperationIid<T>::value;
    virtual HRESULT put_Completed(IAsyncOperationCompletedHandler<T>* handler) = 0;
    virtual HRESULT get_Completed(IAsyncOperationCompletedHandler<T>** handler) = 0;
    virtual HRESULT GetResults(T* results) = 0;

protected:
    ~IAsyncOperation() = default;
};

struct IAsyncAction;

struct IAsyncActionCompletedHandler : IUnknown {
    static constexpr IID iid = make_guid("73F4E799-08C7-4A2D-95A9-DD17C861FF0A");
    virtual HRESULT Invoke(IAsyncAction* action, AsyncStatus status) = 0;

protected:
    ~IAsyncActionCompletedHandler() = default;
};

// An asynchronous action: like an operation, with no results.
struct IAsyncAction : IInspectable {
    static constexpr IID iid = make_guid("97D9772A-DC24-4432-B2DC-B813B8D7628B");
    virtual HRESULT put_Completed(IAsyncActionCompletedHandler* handler) = 0;
    virtual HRESULT get_Completed(IAsyncActionCompletedHandler** handler) = 0;
    virtual HRESULT GetResults() = 0;

protected:
    ~IAsyncAction() = default;
};

template <>
struct AsyncOperationIid<UINT32> {
    static constexpr IID value = make_guid("35C7FEFF-5B3C-4FC6-ACB7-3A4BA78FAEBC");
};
template <>
struct AsyncOperationCompletedHandlerIid<UINT32> {
    static constexpr IID value = make_guid("BF70681B-6A1D-49FC-ABDD-F907274F8EFE");
};

}  // namespace vestoro::winrt
