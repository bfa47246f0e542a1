/*
 * Hands the platform a list of strings as a hand-written IIterable<HSTRING> with its IIterator.
 * CountedObject supplies both classes' reference count and a lazily created WeakReference, and
 * query_table answers the identifiers they share plus their own collection interface. First copies
 * the iterable's strings into the one process-wide IterationList. Every iterator, whichever First
 * made it, reads and pops that list from its back, so strings come out last first and a new First
 * restarts all iterators.
 */
#include "bluetooth/iterable.h"

#include "vestoro/winrt/error_info.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

namespace vestoro::bluetooth {

namespace {

using winrt::ComPtr;
using winrt::HRESULT;
using winrt::HSTRING;
using winrt::HString;
using winrt::IID;
using winrt::ULONG;

// GetRuntimeClassName returns these names; class_name makes a new HSTRING from one on each call.
constexpr std::u16string_view kIterableClassName = u"Windows.Foundation.Collections.IIterable";
constexpr std::u16string_view kIteratorClassName = u"Windows.Foundation.Collections.IIterator";

// Every iterator walks this one list from its end; First refills it. The
// system may call from several threads, and every call completes at once,
// so a plain mutex keeps it whole. Never destroyed: platform threads may
// still walk it while the process exits.
struct IterationList {
    std::mutex m;
    std::vector<HString> strings;
};

IterationList& iteration_list() {
    // Allocated on first use and never deleted; C++ initialises a function-local static once, even
    // when threads race to the first call.
    static auto* list = new IterationList;
    return *list;
}

class CountedObject;

// The weak reference of one object: resolves to it while its count is above
// zero. The object detaches it before it is freed.
class WeakReference final : public winrt::IWeakReference {
public:
    // Holds the target without a reference, so it never keeps the object alive; m_ guards target_
    // against detach.
    explicit WeakReference(CountedObject* target) : target_(target) {}

    HRESULT QueryInterface(const IID* riid, void** out) override {
        if (!riid || !out) return winrt::E_POINTER;
        if (*riid == winrt::IUnknown::iid || *riid == winrt::IAgileObject::iid ||
            *riid == winrt::IWeakReference::iid) {
            *out = static_cast<winrt::IWeakReference*>(this);
            AddRef();
            return winrt::S_OK;
        }
        *out = nullptr;
        return winrt::E_NOINTERFACE;
    }
    ULONG AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }
    HRESULT Resolve(const IID* riid, winrt::IInspectable** object) override;

    // Taking m_ makes detach wait for any Resolve that is reading target_ and trying to take a
    // reference.
    void detach() {
        std::lock_guard lk(m_);
        target_ = nullptr;
    }

private:
    ~WeakReference() = default;
    std::atomic<ULONG> count_{1};
    std::mutex m_;
    CountedObject* target_;
};

// The reference count and weak-reference source shared by both classes.
class CountedObject {
public:
    CountedObject(const CountedObject&) = delete;
    CountedObject& operator=(const CountedObject&) = delete;

    ULONG add_ref() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG release() {
        const ULONG n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) {
            // At zero, detach makes later Resolve calls give null before delete. The Release then
            // drops the reference the object has held since get_weak_reference created it. The
            // weak reference itself lives on while others hold it.
            if (WeakReference* weak = weak_.load(std::memory_order_acquire)) {
                weak->detach();
                weak->Release();
            }
            delete this;
        }
        return n;
    }
    // A reference unless the count already reached zero (the object is going).
    bool try_add_ref() {
        // On failure, compare_exchange_weak reloads n, so the loop retries with the current count
        // and gives up once it reads 0. A count that reached 0 is never raised again: for example,
        // 2 becomes 3 but 0 stays 0.
        ULONG n = count_.load(std::memory_order_relaxed);
        while (n != 0) {
            if (count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }
    virtual HRESULT query(const IID* riid, void** out) = 0;

protected:
    CountedObject() = default;
    virtual ~CountedObject() = default;

    HRESULT get_weak_reference(winrt::IWeakReference** out) {
        if (!out) return winrt::E_POINTER;
        WeakReference* weak = weak_.load(std::memory_order_acquire);
        if (!weak) {
            // Two threads may race here. The compare-exchange keeps the first WeakReference
            // stored, and the loser releases its own. The stored one's initial count of 1 belongs
            // to the object.
            auto* fresh = new WeakReference(this);
            if (weak_.compare_exchange_strong(weak, fresh, std::memory_order_acq_rel)) {
                weak = fresh;
            } else {
                fresh->Release();
            }
        }
        // A further reference for the caller, on top of the object's own.
        weak->AddRef();
        *out = weak;
        return winrt::S_OK;
    }

    static HRESULT no_iids(ULONG* count, IID** iids) {
        if (!count || !iids) return winrt::E_POINTER;
        *count = 0;
        *iids = nullptr;
        return winrt::S_OK;
    }
    static HRESULT class_name(std::u16string_view name, HSTRING* out) {
        if (!out) return winrt::E_POINTER;
        return winrt::WindowsCreateString(name.data(), static_cast<winrt::UINT32>(name.size()), out);
    }
    static HRESULT base_trust(winrt::TrustLevel* level) {
        if (!level) return winrt::E_POINTER;
        *level = winrt::TrustLevel::BaseTrust;
        return winrt::S_OK;
    }

private:
    std::atomic<ULONG> count_{1};
    std::atomic<WeakReference*> weak_{nullptr};
};

// Gives S_OK with a null object when the target is gone or going. Otherwise it takes a reference
// under the mutex, queries outside it and drops that temporary reference, so the result holds its
// own.
HRESULT WeakReference::Resolve(const IID* riid, winrt::IInspectable** object) {
    if (!riid || !object) return winrt::E_POINTER;
    *object = nullptr;
    CountedObject* target = nullptr;
    {
        std::lock_guard lk(m_);
        if (target_ && target_->try_add_ref()) target = target_;
    }
    if (!target) return winrt::S_OK;
    const HRESULT r = target->query(riid, reinterpret_cast<void**>(object));
    target->release();
    return r;
}

// The identity pointer: the IUnknown and IInspectable slots alone.
struct Identity : winrt::IInspectable {};

// The answer for the identifiers that both classes share; null otherwise.
template <class Object>
void* shared_interface(Object* self, const IID& riid) {
    // All three identifiers return the same Identity-based pointer, so two IUnknown pointers of
    // one object always compare equal, as COM identity requires.
    if (riid == winrt::IUnknown::iid || riid == winrt::IInspectable::iid || riid == winrt::IAgileObject::iid) {
        return static_cast<winrt::IInspectable*>(static_cast<Identity*>(self));
    }
    if (riid == winrt::IWeakReferenceSource::iid) return static_cast<winrt::IWeakReferenceSource*>(self);
    return nullptr;
}

template <class Object, class Own>
HRESULT query_table(Object* self, const IID* riid, void** out) {
    if (!riid || !out) return winrt::E_POINTER;
    void* found = shared_interface(self, *riid);
    // Own is the class's collection interface. An identifier that is neither shared nor Own gives
    // E_NOINTERFACE with out set to null.
    if (!found && *riid == Own::iid) found = static_cast<Own*>(self);
    *out = found;
    if (!found) return winrt::E_NOINTERFACE;
    // The reference is counted on the object itself, whichever interface pointer was returned.
    self->add_ref();
    return winrt::S_OK;
}

class StringIterator final : public CountedObject,
                             public Identity,
                             public winrt::IIterator<HSTRING>,
                             public winrt::IWeakReferenceSource {
public:
    StringIterator() = default;

    HRESULT QueryInterface(const IID* riid, void** out) override { return query(riid, out); }
    HRESULT query(const IID* riid, void** out) override {
        return query_table<StringIterator, winrt::IIterator<HSTRING>>(this, riid, out);
    }
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT GetIids(ULONG* count, IID** iids) override { return no_iids(count, iids); }
    HRESULT GetRuntimeClassName(HSTRING* name) override { return class_name(kIteratorClassName, name); }
    HRESULT GetTrustLevel(winrt::TrustLevel* level) override { return base_trust(level); }

    // Current duplicates the last string of the shared list, so the caller owns its own HSTRING.
    // An empty list reports E_GENERIC_FAILURE with error information.
    HRESULT Current(HSTRING* current) override {
        if (!current) return winrt::E_POINTER;
        *current = nullptr;
        {
            auto& list = iteration_list();
            std::lock_guard lk(list.m);
            if (!list.strings.empty()) return winrt::WindowsDuplicateString(list.strings.back().get(), current);
        }
        winrt::RoOriginateError(winrt::E_GENERIC_FAILURE, u"Iterator empty!");
        return winrt::E_GENERIC_FAILURE;
    }
    HRESULT HasCurrent(bool* has_current) override {
        if (!has_current) return winrt::E_POINTER;
        auto& list = iteration_list();
        std::lock_guard lk(list.m);
        *has_current = !list.strings.empty();
        return winrt::S_OK;
    }
    HRESULT MoveNext(bool* has_current) override {
        if (!has_current) return winrt::E_POINTER;
        auto& list = iteration_list();
        std::lock_guard lk(list.m);
        // On an empty list, MoveNext stays empty and reports false. Otherwise it drops the back
        // string and reports whether one is left. Example: {a, b, c} gives c, then b, then a, then
        // false.
        if (!list.strings.empty()) list.strings.pop_back();
        *has_current = !list.strings.empty();
        return winrt::S_OK;
    }
    // GetMany is refused with E_NOTIMPL, so only Current and MoveNext walk the list.
    HRESULT GetMany(winrt::UINT32, HSTRING*, winrt::UINT32* actual) override {
        if (actual) *actual = 0;
        winrt::RoOriginateError(winrt::E_NOTIMPL, u"GetMany is not supported by this iterator.");
        return winrt::E_NOTIMPL;
    }

    HRESULT GetWeakReference(winrt::IWeakReference** weak) override { return get_weak_reference(weak); }

private:
    ~StringIterator() override = default;
};

class StringIterable final : public CountedObject,
                             public Identity,
                             public winrt::IIterable<HSTRING>,
                             public winrt::IWeakReferenceSource {
public:
    explicit StringIterable(std::vector<HString> strings) : strings_(std::move(strings)) {}

    HRESULT QueryInterface(const IID* riid, void** out) override { return query(riid, out); }
    HRESULT query(const IID* riid, void** out) override {
        return query_table<StringIterable, winrt::IIterable<HSTRING>>(this, riid, out);
    }
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT GetIids(ULONG* count, IID** iids) override { return no_iids(count, iids); }
    HRESULT GetRuntimeClassName(HSTRING* name) override { return class_name(kIterableClassName, name); }
    HRESULT GetTrustLevel(winrt::TrustLevel* level) override { return base_trust(level); }

    HRESULT First(winrt::IIterator<HSTRING>** first) override {
        if (!first) return winrt::E_POINTER;
        // The copy is made before the lock is taken; the swap under it is the only step other
        // threads can observe.
        std::vector<HString> copy = strings_;
        {
            auto& list = iteration_list();
            std::lock_guard lk(list.m);
            list.strings.swap(copy);
        }
        // `copy` now holds the previous walk's strings, released here.
        *first = new StringIterator;
        return winrt::S_OK;
    }

    HRESULT GetWeakReference(winrt::IWeakReference** weak) override { return get_weak_reference(weak); }

private:
    ~StringIterable() override = default;
    const std::vector<HString> strings_;
};

}  // namespace

// attach adopts the initial count of 1, so the returned ComPtr holds the only reference.
ComPtr<winrt::IIterable<HSTRING>> make_string_iterable(std::vector<HString> strings) {
    return ComPtr<winrt::IIterable<HSTRING>>::attach(new StringIterable(std::move(strings)));
}

}  // namespace vestoro::bluetooth
