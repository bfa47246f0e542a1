// The JSON text of entity batches, written straight into one string: the
// size is bounded first, so the text is written with one allocation.

#include "drawing_bridge/drawing_bridge.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vestoro::drawing_bridge {

namespace {

// One entity as the writer reads it, from an Entity or straight from a
// library record: the same text either way.
struct MeshView {
    std::span<const double> vertices;
    std::span<const float> normals;
    std::span<const std::uint32_t> indices;
    std::span<const std::uint32_t> faces;
    EntityColor color;
};

struct LineView {
    std::span<const double> vertices;
    std::span<const std::uint32_t> indices;
    EntityColor color;
    std::int16_t width;
    std::uint16_t pattern;
};

struct EntityView {
    std::string_view id;
    std::string_view layer_id;
    std::string_view layer_name;
    std::uint32_t draw_order;
    std::optional<MeshView> mesh{};
    std::optional<LineView> line{};
};

static_assert(std::endian::native == std::endian::little, "the digit words are little-endian");

// "-2.2250738585072014e-308" and "-0.000012345678901234567" are the longest.
constexpr std::size_t kMaxNumber = 24;
// What writing a number may store past its end (see Writer::number).
constexpr std::size_t kNumberSlack = 48;
constexpr std::size_t kMaxUnsigned = 10;
constexpr std::size_t kMaxString = 6;  // per byte: "\u001f"

class Writer {
public:
    explicit Writer(char* at) : p_(at) {}
    char* end() const { return p_; }

    void raw(std::string_view s) {
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    void ch(char c) { *p_++ = c; }
    // Indices, colours and widths are mostly below 1000: one table word,
    // stored whole, without branching on the digit count.
    void integer(std::int64_t v) {
        if (static_cast<std::uint64_t>(v) < kSmall.size()) [[likely]] {
            const std::uint32_t digits = kSmall[static_cast<std::size_t>(v)];
            std::memcpy(p_, &digits, 4);
            p_ += digits >> 24;
        } else {
            p_ = std::to_chars(p_, p_ + 20, v).ptr;
        }
    }

    // Below 1000: the digits in the first three bytes, their count in the
    // fourth (overwritten by what follows).
    static constexpr auto kSmall = [] {
        std::array<std::uint32_t, 1000> table{};
        for (std::uint32_t v = 0; v < table.size(); ++v) {
            const std::uint32_t count = v < 10 ? 1 : v < 100 ? 2 : 3;
            std::uint32_t word = count << 24, x = v;
            for (std::uint32_t i = count; i-- > 0; x /= 10) word |= ('0' + x % 10) << (8 * i);
            table[v] = word;
        }
        return table;
    }();

    // Writes up to kMaxNumber bytes but may store up to kNumberSlack: fixed-
    // size copies, which the compiler turns into a few moves, not calls.
    [[gnu::always_inline]] void number(double v) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        const double a = std::bit_cast<double>(bits & ~kSignBit);
        // Nearly every drawing coordinate and normal is written without an
        // exponent; NaN fails the test too.
        if (a >= 1e-5 && a < 1e15) [[likely]] {
            if (fixed_shortest(bits, a)) return;
        } else {
            if (!std::isfinite(v)) return raw("null");
            if (v == 0) {
                if (bits & kSignBit) ch('-');
                return raw("0.0");
            }
        }
        scientific_shortest(v);
    }

    static constexpr std::uint64_t kSignBit = 1ull << 63;

    // The shortest digits by std::to_chars, in our layout.
    [[gnu::noinline]] void scientific_shortest(double v) {
        char sci[32];
        const char* const last = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
        const char* s = sci;
        char* o = p_;
        if (*s == '-') {
            *o++ = '-';
            ++s;
        }
        // Digits beyond the last are zeros: they pad whole numbers for free.
        char digits[48];
        std::memset(digits, '0', sizeof digits);
        int count = 0;
        digits[count++] = *s++;
        if (*s == '.') {
            for (++s; *s != 'e';) digits[count++] = *s++;
        }
        ++s;  // 'e'
        const bool negative_exponent = *s++ == '-';
        int exponent = 0;
        while (s < last) exponent = exponent * 10 + (*s++ - '0');
        if (negative_exponent) exponent = -exponent;

        if (exponent >= 16 || exponent < -5) {
            *o++ = digits[0];
            if (count > 1) {
                *o = '.';
                std::memcpy(o + 1, digits + 1, 16);
                o += count;
            }
            *o++ = 'e';
            if (exponent < 0) {
                *o++ = '-';
                exponent = -exponent;
            }
            o = std::to_chars(o, o + 3, exponent).ptr;
        } else if (exponent >= 0) {
            const int whole = exponent + 1;  // at most 16
            std::memcpy(o, digits, 16);
            o += whole;
            if (count <= whole) {
                std::memcpy(o, ".0", 2);
                o += 2;
            } else {
                *o++ = '.';
                std::memcpy(o, digits + whole, 16);
                o += count - whole;
            }
        } else {
            std::memcpy(o, "0.0000", 6);
            o += 1 - exponent;  // "0." and -exponent - 1 zeros
            std::memcpy(o, digits, 17);
            o += count;
        }
        p_ = o;
    }

    // The shortest decimal of a = m * 2^-s (1e-5 <= a < 1e15, so s is 3 to
    // 69), and of the shortest the nearest, as std::to_chars gives it, in
    // exact integer arithmetic. With K the most places for which 10^K <=
    // 2^s, K-place decimals lie at least a's spacing apart, so at most one
    // reads back to a: the nearest, if any, and with its zeros stripped it is
    // the shortest. If none does, the (K+1)-place decimals lie closer than
    // half the width of what reads back to a, so the nearest of them does,
    // and it is the shortest. Only at a power of two is the width below a
    // halved; there the exact value has at most K places and reads back.
    [[gnu::always_inline]] bool fixed_shortest(std::uint64_t bits, double a) {
        const bool negative = bits & kSignBit;
        const std::uint64_t fraction = bits & ((1ull << 52) - 1);
        const std::uint64_t m = fraction | (1ull << 52);
        const int s = 1075 - static_cast<int>((bits >> 52) & 0x7FF);
        const int k = kPlaces[s];
        if (s > 64) [[unlikely]] return fixed_shortest_wide(negative, a, m, s, k);
        // t = 10^k * 2^(64-s) is exact and below 2^64, so m * t holds
        // m * 10^k / 2^s with its whole part in the high word and its
        // fraction in the low one: the nearest k-place decimal without a
        // shift, and its distance from a in units of 2^-64.
        const std::uint64_t t = kScaled[s];
        const Wide n = static_cast<Wide>(m) * t;
        const auto high = static_cast<std::uint64_t>(n >> 64), low = static_cast<std::uint64_t>(n);
        // Without branches, which these coin-flip tests would mispredict:
        // rounding half to even is the carry of low + 2^63 - 1 + (high & 1).
        const std::uint64_t up = round_up(high, low);
        const std::uint64_t distance = (low ^ (0 - up)) + up;  // |low| or 2^64 - low
        // Reads back when 2 * distance < t, a tie going to the even m; the
        // gap below a power of two is half as wide. t is a multiple of 4.
        const bool halved = fraction == 0 && !up;
        const std::uint64_t limit = halved ? t / 4 + 1 : t / 2 + ((m & 1) == 0);
        if (distance < limit) {
            write_fixed(negative, a, high + up, k);
            return true;
        }
        if (fraction == 0) return false;  // not reached: see above
        // The same at k + 1 places: n * 10.
        const Wide low10 = static_cast<Wide>(low) * 10;
        const std::uint64_t high10 = high * 10 + static_cast<std::uint64_t>(low10 >> 64);
        write_fixed(negative, a, high10 + round_up(high10, static_cast<std::uint64_t>(low10)), k + 1);
        return true;
    }

    // Whether high + low / 2^64 rounds up to the nearest whole, half to even.
    static std::uint64_t round_up(std::uint64_t high, std::uint64_t low) {
        std::uint64_t sum;
        return __builtin_add_overflow(low, (1ull << 63) - 1 + (high & 1), &sum);
    }

    // The same for s from 65 on (a below 2^-12), where t has no exact
    // 64-bit form: m * 10^k in 128 bits, shifted.
    [[gnu::noinline]] bool fixed_shortest_wide(bool negative, double a, std::uint64_t m, int s, int k) {
        Wide n = static_cast<Wide>(m) * kPow10[k < 19 ? k : 19];
        if (k == 20) n *= 10;
        const Rounded r = nearest(n, s);
        if (reads_back(r, k, m, m == 1ull << 52)) {
            write_fixed(negative, a, r.value, k);
            return true;
        }
        if (m == 1ull << 52) return false;  // not reached: see fixed_shortest
        write_fixed(negative, a, nearest(n * 10, s).value, k + 1);
        return true;
    }

    __extension__ typedef unsigned __int128 Wide;

    static constexpr auto kPow10 = [] {
        std::array<std::uint64_t, 20> p{1};
        for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
        return p;
    }();

    // The most places K with 10^K <= 2^s, for s up to 69.
    static constexpr auto kPlaces = [] {
        std::array<std::uint8_t, 70> places{};
        for (std::size_t s = 0; s < places.size(); ++s) {
            Wide power = 10;
            while (power <= static_cast<Wide>(1) << s) {
                ++places[s];
                power *= 10;
            }
        }
        return places;
    }();

    // 10^K * 2^(64-s) for the K of kPlaces, s up to 64.
    static constexpr auto kScaled = [] {
        std::array<std::uint64_t, 65> scaled{};
        for (std::size_t s = 1; s < scaled.size(); ++s) scaled[s] = kPow10[kPlaces[s]] << (64 - s);
        return scaled;
    }();

    struct Rounded {
        std::uint64_t value;  // round(n / 2^s), half to even
        Wide gap;             // 2 |value * 2^s - n|
        bool up;              // rounded up: value lies above n / 2^s
    };

    static Rounded nearest(Wide n, int s) {
        const Wide one = static_cast<Wide>(1) << s;
        const Wide rest = n & (one - 1);
        const Wide down = n >> s;
        const Wide half = one >> 1;
        const bool up = rest > half || (rest == half && (down & 1));
        return {static_cast<std::uint64_t>(down + up), 2 * (up ? one - rest : rest), up};
    }

    // Whether value / 10^k reads back as a = m * 2^-s: whether it is nearer
    // to a than half the gap to a's neighbours, 2^-s, that is whether
    // 2 |value * 2^s - m * 10^k| < 10^k; a tie goes to the even m. Below a
    // power of two the gap is half as wide.
    static bool reads_back(const Rounded& r, int k, std::uint64_t m, bool power_of_two) {
        const Wide p = k < 20 ? static_cast<Wide>(kPow10[k]) : static_cast<Wide>(kPow10[19]) * 10;
        if (power_of_two && !r.up) return 2 * r.gap <= p;
        return (r.gap < p) | ((r.gap == p) & ((m & 1) == 0));
    }

    // r / 10^k as whole.fraction, trailing zeros stripped ("d.0" for a
    // whole number). a < 1e15, r < 10^17; k <= 16 from a >= 1 on (s <= 52),
    // k >= 15 below 1 (s >= 53).
    [[gnu::always_inline]] void write_fixed(bool negative, double a, std::uint64_t r, int k) {
        char* o = p_;
        *o = '-';
        o += negative;
        // The whole part is a's: no whole number lies between a double and
        // a decimal that reads back to it.
        const auto whole = static_cast<std::uint64_t>(a);
        if (whole != 0) {
            o = whole_digits(o, whole);
            *o++ = '.';
            // The fraction's k digits, left-aligned in sixteen.
            const std::uint64_t fraction = (r - whole * kPow10[k]) * kPow10[16 - k];
            o += std::max(16 - sixteen_digits(o, fraction), 1);
        } else {
            // "0." and r as k digits: r's seventeen digits (leading zeros
            // included) end at place k. Beyond 17 places the '0's stored
            // first fill the places before them (at most 4: a >= 1e-5); at 15
            // and 16 places their first digits land under "0.", and they are
            // zeros (r < 10^k).
            char* const first = o + k - 15;
            std::memcpy(o + 2, "00000000", 8);
            const std::uint64_t top = r / kPow10[16];
            *first = static_cast<char>('0' + top);
            const int zeros = sixteen_digits(first + 1, r - top * kPow10[16]);
            std::memcpy(o, "0.", 2);
            o = first + 17 - zeros;
        }
        p_ = o;
    }

    // Sixteen decimal digits of x < 10^16, with leading zeros, stored at o;
    // gives how many of them at the end are '0'.
    static int sixteen_digits(char* o, std::uint64_t x) {
        const auto high = static_cast<std::uint32_t>(x / 100000000);
        const auto low = static_cast<std::uint32_t>(x % 100000000);
#if defined(__SSE2__)
        // The lanes of eight_digits, both words at once: [high, low] split
        // into four groups of four digits, eight pairs, sixteen digits.
        const __m128i v = _mm_set_epi64x(low, high);
        const __m128i q4 = _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
        const __m128i r4 = _mm_sub_epi32(v, _mm_mul_epu32(q4, _mm_set1_epi32(10000)));
        const __m128i fours = _mm_or_si128(q4, _mm_slli_epi64(r4, 32));
        const __m128i q2 = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);  // / 100 below 10^4
        const __m128i r2 = _mm_sub_epi16(fours, _mm_mullo_epi16(q2, _mm_set1_epi16(100)));
        const __m128i pairs = _mm_or_si128(q2, _mm_slli_epi32(r2, 16));
        const __m128i q1 = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));  // / 10 below 100
        const __m128i r1 = _mm_sub_epi16(pairs, _mm_mullo_epi16(q1, _mm_set1_epi16(10)));
        const __m128i digits = _mm_add_epi8(_mm_or_si128(q1, _mm_slli_epi16(r1, 8)), _mm_set1_epi8('0'));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), digits);
        const auto zero = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_set1_epi8('0'))));
        return std::countl_one(static_cast<std::uint16_t>(zero));
#else
        const std::uint64_t first = eight_digits(high), last = eight_digits(low);
        std::memcpy(o, &first, 8);
        std::memcpy(o + 8, &last, 8);
        const int zeros = trailing_zero_digits(last, 8);
        return zeros == 8 ? 8 + trailing_zero_digits(first, 8) : zeros;
#endif
    }

    // How many of the last digits of an eight-digit word are '0'.
    static int trailing_zero_digits(std::uint64_t word, int digits) {
        const std::uint64_t x = word ^ 0x3030303030303030ull;
        return std::min(digits, x == 0 ? 8 : std::countl_zero(x) / 8);
    }

    // Eight decimal digits of x < 10^8, with leading zeros, as the bytes of
    // one little-endian word in memory order: all lanes computed at once.
    static std::uint64_t eight_digits(std::uint32_t x) {
        std::uint64_t v = (x / 10000) | (static_cast<std::uint64_t>(x % 10000) << 32);
        const std::uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007Full;  // lane / 100
        v = hundreds | ((v - hundreds * 100) << 16);
        const std::uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000Full;  // lane / 10
        v = tens | ((v - tens * 10) << 8);
        return v + 0x3030303030303030ull;
    }

    // x < 10^16 without leading zeros.
    static char* whole_digits(char* o, std::uint64_t x) {
        std::uint64_t low = 0;
        const bool long_number = x >= 100000000;
        if (long_number) {
            low = x % 100000000;
            x /= 100000000;
        }
        static constexpr std::uint32_t kSmallPow10[] = {1,      10,      100,      1000,     10000,
                                                        100000, 1000000, 10000000, 100000000};
        // floor(log10(x)) + 1 from the bit width, without a loop.
        const std::uint32_t y = static_cast<std::uint32_t>(x) | 1;
        const int t = (std::bit_width(y) * 1233) >> 12;  // 0 to 8
        const int n = t + (y >= kSmallPow10[t]);
        const std::uint64_t w = eight_digits(static_cast<std::uint32_t>(x)) >> (8 * (8 - n));
        std::memcpy(o, &w, 8);
        o += n;
        if (long_number) {
            const std::uint64_t l = eight_digits(static_cast<std::uint32_t>(low));
            std::memcpy(o, &l, 8);
            o += 8;
        }
        return o;
    }

    void string(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        ch('"');
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            raw(s.substr(run, i - run));
            run = i + 1;
            ch('\\');
            switch (c) {
                case '"': ch('"'); break;
                case '\\': ch('\\'); break;
                case '\b': ch('b'); break;
                case '\f': ch('f'); break;
                case '\n': ch('n'); break;
                case '\r': ch('r'); break;
                case '\t': ch('t'); break;
                default:
                    raw("u00");
                    ch(kHex[c >> 4]);
                    ch(kHex[c & 0xF]);
            }
        }
        raw(s.substr(run));
        ch('"');
    }

    template <class T>
    void numbers(std::span<const T> values) {
        ch('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) ch(',');
            // 32-bit normals are widened exactly first.
            number(static_cast<double>(values[i]));
        }
        ch(']');
    }

    void integers(std::span<const std::uint32_t> values) {
        ch('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) ch(',');
            integer(values[i]);
        }
        ch(']');
    }

    void color(const EntityColor& c) {
        raw(R"({"b":)");
        integer(c.b);
        raw(R"(,"g":)");
        integer(c.g);
        raw(R"(,"r":)");
        integer(c.r);
        ch('}');
    }

    // Keys in byte order in every object.
    void entity(const EntityView& e) {
        raw(R"({"drawOrder":)");
        integer(e.draw_order);
        raw(R"(,"id":)");
        string(e.id);
        raw(R"(,"layer":{"id":)");
        string(e.layer_id);
        raw(R"(,"name":)");
        string(e.layer_name);
        raw(R"(},"line":)");
        if (const auto& l = e.line) {
            raw(R"({"color":)");
            color(l->color);
            raw(R"(,"indices":)");
            integers(l->indices);
            raw(R"(,"pattern":)");
            integer(l->pattern);
            raw(R"(,"vertices":)");
            numbers(l->vertices);
            raw(R"(,"width":)");
            integer(l->width);
            ch('}');
        } else {
            raw("null");
        }
        raw(R"(,"mesh":)");
        if (const auto& m = e.mesh) {
            raw(R"({"color":)");
            color(m->color);
            raw(R"(,"faces":)");
            integers(m->faces);
            raw(R"(,"indices":)");
            integers(m->indices);
            raw(R"(,"normals":)");
            numbers(m->normals);
            raw(R"(,"vertices":)");
            numbers(m->vertices);
            ch('}');
        } else {
            raw("null");
        }
        ch('}');
    }

private:
    char* p_;
};

std::size_t string_bound(std::string_view s) { return 2 + kMaxString * s.size(); }

std::size_t entity_bound(const EntityView& e) {
    // The keys, braces and small integers of a full entity take under 300 bytes.
    std::size_t n = 384 + string_bound(e.id) + string_bound(e.layer_id) + string_bound(e.layer_name);
    if (e.line) n += (kMaxNumber + 1) * e.line->vertices.size() + (kMaxUnsigned + 1) * e.line->indices.size();
    if (e.mesh) {
        n += (kMaxNumber + 1) * (e.mesh->vertices.size() + e.mesh->normals.size()) +
             (kMaxUnsigned + 1) * (e.mesh->indices.size() + e.mesh->faces.size());
    }
    return n;
}

EntityView view_of(const Entity& e) {
    EntityView v{.id = e.id, .layer_id = e.layer.id, .layer_name = e.layer.name, .draw_order = e.drawOrder};
    if (const auto& m = e.mesh) v.mesh.emplace(MeshView{m->vertices, m->normals, m->indices, m->faces, m->color});
    if (const auto& l = e.line) v.line.emplace(LineView{l->vertices, l->indices, l->color, l->width, l->pattern});
    return v;
}

template <class T>
std::span<const T> span_of(const T* values, std::uint32_t length) {
    if (length == 0) return {};
    return {values, length};
}

EntityColor color_of(const std::uint8_t (&rgb)[3]) { return {rgb[0], rgb[1], rgb[2]}; }

// What to_entity would copy, read in place: an array only when its length is
// not 0, a mesh or line only when its vertex count is not 0.
EntityView view_of(const ElementPtr& e) {
    EntityView v{.id = e.dbId, .layer_id = e.layerId, .layer_name = e.layerName, .draw_order = e.drawOrder};
    if (e.meshVerticesLen != 0) {
        v.mesh.emplace(MeshView{span_of(e.meshVertices, e.meshVerticesLen), span_of(e.meshNormals, e.meshNormalsLen),
                                span_of(e.meshIndices, e.meshIndicesLen), span_of(e.meshFaces, e.meshFacesLen),
                                color_of(e.meshColor)});
    }
    if (e.lineVerticesLen != 0) {
        v.line.emplace(LineView{span_of(e.lineVertices, e.lineVerticesLen), span_of(e.lineIndices, e.lineIndicesLen),
                                color_of(e.lineColor), e.lineWidth, e.linePattern});
    }
    return v;
}

// One pass for the bound, one for the text, into a single allocation.
template <class Item>
std::string array_json(std::span<const Item> items) {
    std::size_t bound = 2 + kNumberSlack;
    for (const Item& item : items) bound += entity_bound(view_of(item)) + 1;
    std::string out;
    out.resize_and_overwrite(bound, [&](char* buf, std::size_t) {
        Writer w(buf);
        w.ch('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) w.ch(',');
            w.entity(view_of(items[i]));
        }
        w.ch(']');
        return static_cast<std::size_t>(w.end() - buf);
    });
    return out;
}

}  // namespace

std::string batch_json(const std::optional<EntityBatch>& batch) {
    if (!batch) return "null";
    return array_json<Entity>(*batch);
}

std::string records_json(const std::optional<RecordBatch>& batch) {
    if (!batch) return "null";
    return array_json<ElementPtr>(batch->records);
}

void append_json_number(std::string& out, double value) {
    char buf[kNumberSlack];
    Writer w(buf);
    w.number(value);
    out.append(buf, w.end());
}

void append_json_string(std::string& out, std::string_view utf8) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 2 + kMaxString * utf8.size(), [&](char* buf, std::size_t) {
        Writer w(buf + at);
        w.string(utf8);
        return static_cast<std::size_t>(w.end() - buf);
    });
}

}  // namespace vestoro::drawing_bridge
