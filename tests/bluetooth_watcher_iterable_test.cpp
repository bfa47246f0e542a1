/*
 * Tests the string iterable made by make_string_iterable and the iterators its First hands out, as
 * the platform's interfaces see them. Helpers build an iterable from UTF-16 strings, take its
 * first iterator, walk it with HasCurrent, Current and MoveNext, and read the thread's restricted
 * error info after a failing call. The tests show that First refills one shared list, that the
 * walk yields from last to first while MoveNext removes strings, and that Current on an empty walk
 * fails with error info. Further cases cover QueryInterface tables, inspectable slots, reference
 * counts, weak references and calls from several threads.
 */
#include "bluetooth/iterable.h"

#include "vestoro/winrt/error_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace winrt = vestoro::winrt;
using vestoro::bluetooth::make_string_iterable;
using winrt::ComPtr;
using winrt::HRESULT;
using winrt::HSTRING;
using winrt::HString;
using winrt::IID;
using StringIterable = winrt::IIterable<HSTRING>;
using StringIterator = winrt::IIterator<HSTRING>;

// Converts each UTF-16 string to an HString and hands the whole vector, in input order, to
// make_string_iterable.
ComPtr<StringIterable> iterable_of(const std::vector<std::u16string>& items) {
    std::vector<HString> strings;
    for (const auto& s : items) strings.emplace_back(s);
    return make_string_iterable(std::move(strings));
}

ComPtr<StringIterator> first_of(const ComPtr<StringIterable>& iterable) {
    ComPtr<StringIterator> it;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_EQ(iterable->First(it.put()), winrt::S_OK);
    return it;
}

// The restricted description and code of the calling thread's error information.
std::pair<std::u16string, HRESULT> take_error() {
    ComPtr<winrt::IErrorInfo> info;
    if (winrt::GetErrorInfo(0, info.put()) != winrt::S_OK || !info) return {u"<none>", 0};
    auto restricted = info.as<winrt::IRestrictedErrorInfo>();
    // Error info without the restricted interface gets its own marker, again with code 0.
    if (!restricted) return {u"<not restricted>", 0};
    std::u16string description, detail, sid;
    HRESULT code = 0;
    restricted->GetErrorDetails(&description, &code, &detail, &sid);
    return {detail, code};
}

// Walks with HasCurrent/Current/MoveNext the way the platform does.
std::vector<std::u16string> walk(const ComPtr<StringIterator>& it) {
    std::vector<std::u16string> seen;
    bool has = false;
    EXPECT_EQ(it->HasCurrent(&has), winrt::S_OK);
    // The cap of 100 ends the loop if an iterator never reports the end, so a broken walk fails
    // the comparison instead of hanging the test.
    while (has && seen.size() < 100) {
        HString current;
        EXPECT_EQ(it->Current(current.put()), winrt::S_OK);
        // The view is copied into a std::u16string before current goes out of scope at the end of
        // the step.
        seen.emplace_back(current.view());
        EXPECT_EQ(it->MoveNext(&has), winrt::S_OK);
    }
    return seen;
}

// Checks the end state: HasCurrent and MoveNext both succeed and report false, while Current fails
// with E_GENERIC_FAILURE, yields no string and leaves the message "Iterator empty!" with the same
// code in the thread's error info.
void expect_exhausted(const ComPtr<StringIterator>& it) {
    // has starts true, so a false afterwards proves the call wrote it.
    bool has = true;
    EXPECT_EQ(it->HasCurrent(&has), winrt::S_OK);
    EXPECT_FALSE(has);
    has = true;
    EXPECT_EQ(it->MoveNext(&has), winrt::S_OK);
    EXPECT_FALSE(has);
    // Clears error info left by earlier calls, so take_error can only see what this Current sets.
    winrt::SetErrorInfo(0, nullptr);
    // Starts non-empty, so the null check below cannot pass merely through the starting value.
    HString current(u"stale");
    EXPECT_EQ(it->Current(current.put()), winrt::E_GENERIC_FAILURE);
    EXPECT_EQ(current.get(), nullptr);
    const auto [message, code] = take_error();
    EXPECT_EQ(message, u"Iterator empty!");
    EXPECT_EQ(code, winrt::E_GENERIC_FAILURE);
}

struct WalkCase {
    const char* name;
    std::vector<std::u16string> strings;
    std::vector<std::u16string> yielded;
    // Makes gtest print the case by its name in test output instead of dumping its bytes.
    friend void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }
};

class IterableWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(IterableWalk, YieldsTheStringsFromLastToFirstThenReportsEmpty) {
    const auto& c = GetParam();
    auto iterable = iterable_of(c.strings);
    auto it = first_of(iterable);
    EXPECT_EQ(walk(it), c.yielded);
    expect_exhausted(it);
}

// The case names become test names; EqualAndEmptyStrings reads the same both ways, showing that
// duplicates and empty strings are yielded like any other, and NonAscii includes a character
// outside the BMP whose two UTF-16 units must come back together.
INSTANTIATE_TEST_SUITE_P(
    Cases, IterableWalk,
    testing::Values(WalkCase{"Empty", {}, {}},
                    WalkCase{"TheWatchersOneProperty",
                             {u"System.Devices.Aep.SignalStrength"},
                             {u"System.Devices.Aep.SignalStrength"}},
                    WalkCase{"ThreeStrings", {u"A", u"B", u"C"}, {u"C", u"B", u"A"}},
                    WalkCase{"EqualAndEmptyStrings", {u"x", u"", u"x"}, {u"x", u"", u"x"}},
                    WalkCase{"NonAscii", {u"Ger\u00e4t", u"\U0001F600"}, {u"\U0001F600", u"Ger\u00e4t"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With A, B and C the walk is a stack: each MoveNext drops the last string and reports whether any
// remain, so three moves give true, true, false, and a fourth on the empty list still succeeds
// with false.
TEST(Iterable, MoveNextReportsWhetherStringsRemainAfterTheRemoval) {
    auto it = first_of(iterable_of({u"A", u"B", u"C"}));
    std::vector<bool> after_moves;
    for (int i = 0; i < 4; ++i) {
        bool has = false;
        EXPECT_EQ(it->MoveNext(&has), winrt::S_OK);
        after_moves.push_back(has);
    }
    EXPECT_EQ(after_moves, (std::vector<bool>{true, true, false, false}));
}

TEST(Iterable, EveryFirstRestartsTheOneSharedWalkFromAFreshCopy) {
    auto iterable = iterable_of({u"A", u"B", u"C"});
    auto early = first_of(iterable);
    bool has = false;
    EXPECT_EQ(early->MoveNext(&has), winrt::S_OK);  // early now at B
    auto late = first_of(iterable);
    // Both walk the same list, which the second First refilled.
    HString current;
    // The refill undid early's MoveNext: it now reads C, not B.
    EXPECT_EQ(early->Current(current.put()), winrt::S_OK);
    EXPECT_EQ(current.view(), u"C");
    EXPECT_EQ(walk(late), (std::vector<std::u16string>{u"C", u"B", u"A"}));
    // late's walk emptied the shared list, so early, untouched since, is exhausted too.
    expect_exhausted(early);

    // Another iterable's First replaces the list; released iterators leave it alone.
    early.reset();
    late.reset();
    auto other = first_of(iterable_of({u"Z"}));
    EXPECT_EQ(walk(other), (std::vector<std::u16string>{u"Z"}));
    // The first iterable kept its own strings: its First restores C, B, A after the other
    // iterable's list replaced them.
    EXPECT_EQ(walk(first_of(iterable)), (std::vector<std::u16string>{u"C", u"B", u"A"}));
}

TEST(Iterable, GetManyFailsAndLeavesTheWalkWhereItWas) {
    auto it = first_of(iterable_of({u"A", u"B"}));
    HSTRING items[4] = {};
    // actual starts at 7, so the 0 afterwards shows the failing call wrote it.
    winrt::UINT32 actual = 7;
    const HRESULT r = it->GetMany(4, items, &actual);
    EXPECT_TRUE(winrt::failed(r));
    EXPECT_EQ(actual, 0u);
    // The failure also leaves error info whose code is the returned HRESULT.
    EXPECT_EQ(take_error().second, r);
    // The full walk from B shows GetMany removed nothing.
    EXPECT_EQ(walk(it), (std::vector<std::u16string>{u"B", u"A"}));
}

// ---- QueryInterface and the IInspectable slots ----

constexpr IID kOtherIid = winrt::make_guid("12345678-9ABC-DEF0-1234-56789ABCDEF0");

// How one interface pointer should answer a query: Identity gives the object's IUnknown pointer,
// Own the very pointer queried, WeakSource a weak reference source of the same object, None
// E_NOINTERFACE with a null result.
enum class Answer { Identity, Own, WeakSource, None };

// One interface ID with the answer expected from the iterable and from one of its iterators.
struct QueryCase {
    const char* name;
    IID iid;
    Answer from_iterable;
    Answer from_iterator;
    friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }
};

class IterableQuery : public testing::TestWithParam<QueryCase> {};

// Queries own for iid and compares the result with the object's identity, fetched by a second
// IUnknown query; each reference a successful query adds is released before returning.
template <class Own>
void expect_answer(Own* own, const IID& iid, Answer expected) {
    // A non-null start lets the None case prove that QueryInterface wrote null.
    void* out = reinterpret_cast<void*>(0x1);
    const HRESULT r = own->QueryInterface(&iid, &out);
    void* identity = nullptr;
    ASSERT_EQ(own->QueryInterface(&winrt::IUnknown::iid, &identity), winrt::S_OK);
    auto* unknown = static_cast<winrt::IUnknown*>(identity);
    switch (expected) {
        case Answer::None:
            EXPECT_EQ(r, winrt::E_NOINTERFACE);
            EXPECT_EQ(out, nullptr);
            break;
        case Answer::Identity:
            ASSERT_EQ(r, winrt::S_OK);
            EXPECT_EQ(out, identity);
            EXPECT_NE(out, static_cast<void*>(own)) << "the identity is its own pointer";
            static_cast<winrt::IUnknown*>(out)->Release();
            break;
        case Answer::Own:
            ASSERT_EQ(r, winrt::S_OK);
            EXPECT_EQ(out, static_cast<void*>(own));
            static_cast<winrt::IUnknown*>(out)->Release();
            break;
        case Answer::WeakSource: {
            ASSERT_EQ(r, winrt::S_OK);
            ASSERT_NE(out, nullptr);
            auto* source = static_cast<winrt::IWeakReferenceSource*>(out);
            // The same object: its IUnknown is the identity.
            void* back = nullptr;
            ASSERT_EQ(source->QueryInterface(&winrt::IUnknown::iid, &back), winrt::S_OK);
            EXPECT_EQ(back, identity);
            static_cast<winrt::IUnknown*>(back)->Release();
            source->Release();
            break;
        }
    }
    unknown->Release();
}

TEST_P(IterableQuery, AnswersItsTableOnEveryInterfacePointer) {
    const auto& c = GetParam();
    auto iterable = iterable_of({u"A"});
    auto it = first_of(iterable);
    // Each object answers its own table: IIterable comes only from the iterable, IIterator only
    // from the iterator.
    expect_answer(iterable.get(), c.iid, c.from_iterable);
    expect_answer(it.get(), c.iid, c.from_iterator);
    // The identity pointer answers the same table.
    auto identity = iterable.as<winrt::IInspectable>();
    ASSERT_TRUE(identity);
    void* out = nullptr;
    const HRESULT r = identity->QueryInterface(&c.iid, &out);
    // Only success is compared here, since the identity is a different pointer from the IIterable
    // one; out is released whenever it was set.
    EXPECT_EQ(winrt::succeeded(r), c.from_iterable != Answer::None);
    if (out) static_cast<winrt::IUnknown*>(out)->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IterableQuery,
    testing::Values(QueryCase{"IUnknown", winrt::IUnknown::iid, Answer::Identity, Answer::Identity},
                    QueryCase{"IInspectable", winrt::IInspectable::iid, Answer::Identity, Answer::Identity},
                    QueryCase{"IAgileObject", winrt::IAgileObject::iid, Answer::Identity, Answer::Identity},
                    QueryCase{"IIterable", StringIterable::iid, Answer::Own, Answer::None},
                    QueryCase{"IIterator", StringIterator::iid, Answer::None, Answer::Own},
                    QueryCase{"IWeakReferenceSource", winrt::IWeakReferenceSource::iid, Answer::WeakSource,
                              Answer::WeakSource},
                    QueryCase{"IWeakReference", winrt::IWeakReference::iid, Answer::None, Answer::None},
                    QueryCase{"Unknown", kOtherIid, Answer::None, Answer::None}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IterableQuery, NullArgumentsGiveEPointerAndWriteNothing) {
    auto iterable = iterable_of({});
    auto it = first_of(iterable);
    for (winrt::IUnknown* object : {static_cast<winrt::IUnknown*>(iterable.get()), static_cast<winrt::IUnknown*>(it.get())}) {
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(object->QueryInterface(nullptr, &out), winrt::E_POINTER);
        // The out pointer keeps its non-null start: a null IID fails before anything is written.
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
        EXPECT_EQ(object->QueryInterface(&winrt::IUnknown::iid, nullptr), winrt::E_POINTER);
    }
}

TEST(Iterable, InspectableSlotsOnBothInterfacePointers) {
    auto iterable = iterable_of({u"A"});
    auto it = first_of(iterable);
    struct Case {
        winrt::IInspectable* object;
        std::u16string_view class_name;
    };
    // Each object is asked directly and through its IInspectable identity, and both give the
    // interface name as the class name.
    const Case cases[] = {
        {iterable.get(), u"Windows.Foundation.Collections.IIterable"},
        {iterable.as<winrt::IInspectable>().get(), u"Windows.Foundation.Collections.IIterable"},
        {it.get(), u"Windows.Foundation.Collections.IIterator"},
        {it.as<winrt::IInspectable>().get(), u"Windows.Foundation.Collections.IIterator"},
    };
    for (const auto& c : cases) {
        HString name;
        EXPECT_EQ(c.object->GetRuntimeClassName(name.put()), winrt::S_OK);
        EXPECT_EQ(name.view(), c.class_name);
        // Both names are 40 UTF-16 units long, so the view holds no terminator or extra
        // characters.
        EXPECT_EQ(name.view().size(), 40u);
        winrt::ULONG count = 9;
        // count and iids start with values the call must overwrite: an empty IID list comes back
        // as 0 with a null array.
        IID* iids = reinterpret_cast<IID*>(0x1);
        EXPECT_EQ(c.object->GetIids(&count, &iids), winrt::S_OK);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(iids, nullptr);
        auto level = winrt::TrustLevel::FullTrust;
        EXPECT_EQ(c.object->GetTrustLevel(&level), winrt::S_OK);
        // level started as FullTrust, so reading BaseTrust shows the call wrote it.
        EXPECT_EQ(level, winrt::TrustLevel::BaseTrust);
    }
}

// ---- reference counts and weak references ----

TEST(Iterable, CountsStartAtOneAndQueryAddsOne) {
    // detach takes the raw pointer out of the ComPtr so every AddRef and Release can be counted by
    // hand; the count starts at one.
    auto* iterable = make_string_iterable({}).detach();
    EXPECT_EQ(iterable->AddRef(), 2u);
    void* out = nullptr;
    ASSERT_EQ(iterable->QueryInterface(&winrt::IInspectable::iid, &out), winrt::S_OK);
    EXPECT_EQ(iterable->Release(), 2u);  // through the other interface pointer: one count
    EXPECT_EQ(static_cast<winrt::IInspectable*>(out)->Release(), 1u);
    StringIterator* it = nullptr;
    ASSERT_EQ(iterable->First(&it), winrt::S_OK);
    // The iterator does not hold the iterable.
    EXPECT_EQ(iterable->Release(), 0u);
    // The iterator has its own count, which also starts at one.
    EXPECT_EQ(it->AddRef(), 2u);
    EXPECT_EQ(it->Release(), 1u);
    EXPECT_EQ(it->Release(), 0u);
}

TEST(Iterable, WeakReferenceResolvesWhileTheObjectLivesAndToNullAfter) {
    auto iterable = iterable_of({u"A"});
    auto it = first_of(iterable);
    for (auto* object : {static_cast<winrt::IUnknown*>(iterable.get()), static_cast<winrt::IUnknown*>(it.get())}) {
        ComPtr<winrt::IWeakReferenceSource> source;
        ASSERT_EQ(object->QueryInterface(&winrt::IWeakReferenceSource::iid, source.put_void()), winrt::S_OK);
        ComPtr<winrt::IWeakReference> weak;
        ASSERT_EQ(source->GetWeakReference(weak.put()), winrt::S_OK);
        ComPtr<winrt::IWeakReference> again;
        ASSERT_EQ(source->GetWeakReference(again.put()), winrt::S_OK);
        // Two requests give the same weak reference object.
        EXPECT_EQ(weak.get(), again.get());
        ComPtr<winrt::IInspectable> resolved;
        ASSERT_EQ(weak->Resolve(&winrt::IInspectable::iid, resolved.put()), winrt::S_OK);
        EXPECT_NE(resolved.get(), nullptr);
        ComPtr<winrt::IInspectable> none;
        // An unknown IID fails with E_NOINTERFACE and leaves the result null while the object is
        // still alive.
        EXPECT_EQ(weak->Resolve(&kOtherIid, none.put()), winrt::E_NOINTERFACE);
        EXPECT_EQ(none.get(), nullptr);
    }

    ComPtr<winrt::IWeakReference> weak;
    {
        // The scope releases the source before the last strong reference goes, so only the weak
        // reference is left.
        auto source = iterable.as<winrt::IWeakReferenceSource>();
        ASSERT_EQ(source->GetWeakReference(weak.put()), winrt::S_OK);
    }
    iterable.reset();  // the last strong reference
    ComPtr<winrt::IInspectable> resolved;
    // Resolving a dead object still succeeds but yields null.
    EXPECT_EQ(weak->Resolve(&winrt::IInspectable::iid, resolved.put()), winrt::S_OK);
    EXPECT_EQ(resolved.get(), nullptr);
}

TEST(Iterable, WeakReferencesRaceTheLastReleaseSafely) {
    // Resolve and the final Release on two threads: either the object is
    // resolved (and kept alive by that reference) or the result is null.
    for (int round = 0; round < 200; ++round) {
        // Each round makes a fresh iterable whose only strong reference is iterable, released
        // below while the resolver thread runs.
        auto iterable = iterable_of({u"A"});
        ComPtr<winrt::IWeakReference> weak;
        ASSERT_EQ(iterable.as<winrt::IWeakReferenceSource>()->GetWeakReference(weak.put()), winrt::S_OK);
        std::thread resolver([&] {
            ComPtr<winrt::IIterable<HSTRING>> strong;
            // Resolve writes through an IInspectable**, so the IIterable slot is cast; the
            // requested IID decides which interface is written.
            ASSERT_EQ(weak->Resolve(&StringIterable::iid, reinterpret_cast<winrt::IInspectable**>(strong.put())),
                      winrt::S_OK);
            if (strong) {
                // A resolved iterable must still work: First and a walk yield its one string.
                EXPECT_EQ(walk(first_of(strong)), (std::vector<std::u16string>{u"A"}));
            }
        });
        iterable.reset();
        resolver.join();
    }
}

// Four threads each run 300 rounds: First refills the shared list, then six steps of Current,
// HasCurrent and MoveNext, more than the four strings, so every round also runs past the end.
TEST(Iterable, CallsFromSeveralThreadsKeepTheListWhole) {
    const std::vector<std::u16string> strings{u"A", u"B", u"C", u"D"};
    auto iterable = iterable_of(strings);
    std::atomic<bool> stray{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto it = first_of(iterable);
                for (int step = 0; step < 6; ++step) {
                    HString current;
                    // stray marks a Current that succeeded with a string not among the originals.
                    if (winrt::succeeded(it->Current(current.put())) &&
                        std::find(strings.begin(), strings.end(), current.view()) == strings.end()) {
                        stray = true;
                    }
                    bool has = false;
                    // Results are not checked here, since other threads refill and drain the same
                    // list meanwhile.
                    it->HasCurrent(&has);
                    it->MoveNext(&has);
                }
                // Current past the end leaves error info on this thread; it is cleared before the
                // next round.
                winrt::SetErrorInfo(0, nullptr);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(stray);
    // After the threads end, a fresh First still yields the four strings in reverse order.
    EXPECT_EQ(walk(first_of(iterable)), (std::vector<std::u16string>{u"D", u"C", u"B", u"A"}));
}

}  // namespace
