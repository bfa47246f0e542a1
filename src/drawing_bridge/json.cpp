// The JSON text of entity batches, written straight into one string: the
// size is bounded first, so the text is written with one allocation.

#include "drawing_bridge/drawing_bridge.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vestoro::drawing_bridge {

namespace {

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
    void integer(std::int64_t v) { p_ = std::to_chars(p_, p_ + 20, v).ptr; }

    // Writes up to kMaxNumber bytes but may store up to kNumberSlack: fixed-
    // size copies, which the compiler turns into a few moves, not calls.
    void number(double v) {
        if (!std::isfinite(v)) return raw("null");
        if (v == 0) {
            if (std::signbit(v)) ch('-');
            return raw("0.0");
        }
        if (fixed_shortest(v)) return;
        // The shortest digits that read back to v, then our own layout.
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

    // The shortest digits for the magnitudes written without an exponent
    // (1e-5 <= |v| < 1e15, nearly every drawing coordinate), found in exact
    // integer arithmetic instead of by std::to_chars and a re-layout. With
    // v = M * 2^-s: the nearest decimal of 15 significant digits that reads
    // back to v is the only one of at most 15 (they lie further apart than
    // doubles); failing that the nearest of 16 that reads back, else the
    // nearest of 17, which always does. That is the shortest decimal, and of
    // the shortest the nearest, as std::to_chars gives it.
    bool fixed_shortest(double v) {
        const double a = std::abs(v);
        if (!(a >= 1e-5 && a < 1e15)) return false;
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(a);
        const std::uint64_t fraction = bits & ((1ull << 52) - 1);
        const int e2 = static_cast<int>(bits >> 52) - 1023;  // -17 to 49
        const std::uint64_t m = fraction | (1ull << 52);
        const int s = 52 - e2;                // 3 to 69
        // Most coordinates are short decimals, tried first in floating point:
        // with J places, 10^J < 2^s, two J-place decimals lie further apart
        // than a's neighbours, so one that reads back to a is the only one
        // and, its zeros stripped, the shortest. a * 10^J < 2^53, so the
        // rounded product is exact, and the quotient is rounded correctly.
        const int places = (s * 1233) >> 12;  // at most floor(s log10 2): 0 to 20
        const std::uint64_t scaled = static_cast<std::uint64_t>(a * kPow10Double[places] + 0.5);
        if (static_cast<double>(scaled) / kPow10Double[places] == a) {
            write_fixed(v < 0, a, scaled, places);
            return true;
        }
        const int e10 = (e2 * 1233) >> 12;    // floor(log10(a)) or one less: -6 to 14
        for (int digits = 15; digits <= 17; ++digits) {
            int k = digits - 1 - e10;  // decimal places: 0 to 22
            Rounded r = nearest(m, s, k);
            if (r.value >= kPow10[digits]) {
                if (k == 0) return false;  // just below 1e15
                r = nearest(m, s, --k);
            }
            if (reads_back(r, k, m, fraction == 0)) {
                write_fixed(v < 0, a, r.value, k);
                return true;
            }
        }
        return false;
    }

    __extension__ typedef unsigned __int128 Wide;

    static constexpr auto kPow10 = [] {
        std::array<Wide, 23> p{1};
        for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
        return p;
    }();

    // Exact as doubles; the short-decimal test needs up to 10^20.
    static constexpr auto kPow10Double = [] {
        std::array<double, 21> p{};
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<double>(kPow10[i]);
        return p;
    }();

    struct Rounded {
        std::uint64_t value;  // round(m * 10^k / 2^s), half to even
        Wide gap;             // 2 |value * 2^s - m * 10^k|
        bool up;              // rounded up: value / 10^k lies above a
    };

    // m * 10^22 is below 2^127.
    static Rounded nearest(std::uint64_t m, int s, int k) {
        const Wide n = power_of_ten(m, k);
        const Wide one = static_cast<Wide>(1) << s;
        const Wide rest = n & (one - 1);
        const Wide down = n >> s;
        const Wide half = one >> 1;
        const bool up = rest > half || (rest == half && (down & 1));
        return {static_cast<std::uint64_t>(down + up), 2 * (up ? one - rest : rest), up};
    }

    // x * 10^k; one 64-bit multiplication up to 10^19.
    static Wide power_of_ten(std::uint64_t x, int k) {
        return k <= 19 ? static_cast<Wide>(x) * static_cast<std::uint64_t>(kPow10[k]) : static_cast<Wide>(x) * kPow10[k];
    }

    // Whether value / 10^k reads back as a = m * 2^-s: whether it is nearer
    // to a than half the gap to a's neighbours, 2^-s, that is whether
    // 2 |value * 2^s - m * 10^k| < 10^k; a tie goes to the even m. Below a
    // power of two the gap is half as wide.
    static bool reads_back(const Rounded& r, int k, std::uint64_t m, bool power_of_two) {
        const Wide p = kPow10[k];
        if (power_of_two && !r.up) return 2 * r.gap <= p;
        return (r.gap < p) | ((r.gap == p) & ((m & 1) == 0));
    }

    // r / 10^k as whole.fraction; its whole part is a's (no whole number lies
    // between a double and a decimal that reads back to it).
    void write_fixed(bool negative, double a, std::uint64_t r, int k) {
        char* o = p_;
        if (negative) *o++ = '-';
        const std::uint64_t whole = k == 0 ? r : static_cast<std::uint64_t>(a);
        o = whole_digits(o, whole);
        *o++ = '.';
        if (k == 0) {
            *o++ = '0';
        } else {
            // k <= 21; from 20 places on the whole part is 0.
            const std::uint64_t f = r - (whole == 0 ? 0 : whole * static_cast<std::uint64_t>(kPow10[k]));
            const int zeros = fixed_digits(o, f, k);
            // Trailing zeros go; a whole number keeps one.
            o += zeros == k ? 1 : k - zeros;
        }
        p_ = o;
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

    // Exactly `count` decimal digits of `value` (count <= 23), with leading
    // zeros; gives how many of them at the end are zeros. May store up to 8
    // bytes past them.
    static int fixed_digits(char* o, std::uint64_t value, int count) {
        const int blocks = count / 8, lead = count % 8;
        std::uint64_t low = 0, high = 0;
        if (blocks >= 1) {
            low = value % 100000000;
            value /= 100000000;
        }
        if (blocks >= 2) {
            high = value % 100000000;
            value /= 100000000;
        }
        // Stored first to last, so that each store's spare bytes fall under
        // the next one or past the end.
        std::uint64_t first = 0, middle = 0, last = 0;
        if (lead > 0) {
            first = eight_digits(static_cast<std::uint32_t>(value));
            const std::uint64_t shifted = first >> (8 * (8 - lead));
            std::memcpy(o, &shifted, 8);
        }
        if (blocks >= 2) {
            middle = eight_digits(static_cast<std::uint32_t>(high));
            std::memcpy(o + lead, &middle, 8);
        }
        if (blocks >= 1) {
            last = eight_digits(static_cast<std::uint32_t>(low));
            std::memcpy(o + lead + 8 * (blocks - 1), &last, 8);
        }
        // Zeros at the end, word by word from the last.
        int zeros = 0;
        bool all = true;
        if (blocks >= 1) {
            zeros = trailing_zero_digits(last, 8);
            all = zeros == 8;
        }
        if (blocks >= 2 && all) {
            const int z = trailing_zero_digits(middle, 8);
            zeros += z;
            all = z == 8;
        }
        if (lead > 0 && all) zeros += trailing_zero_digits(first, lead);
        return zeros;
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
    void numbers(const std::vector<T>& values) {
        ch('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) ch(',');
            // 32-bit normals are widened exactly first.
            number(static_cast<double>(values[i]));
        }
        ch(']');
    }

    void integers(const std::vector<std::uint32_t>& values) {
        ch('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) ch(',');
            p_ = std::to_chars(p_, p_ + kMaxUnsigned, values[i]).ptr;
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
    void entity(const Entity& e) {
        raw(R"({"drawOrder":)");
        integer(e.drawOrder);
        raw(R"(,"id":)");
        string(e.id);
        raw(R"(,"layer":{"id":)");
        string(e.layer.id);
        raw(R"(,"name":)");
        string(e.layer.name);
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

std::size_t string_bound(const std::string& s) { return 2 + kMaxString * s.size(); }

std::size_t entity_bound(const Entity& e) {
    // The keys, braces and small integers of a full entity take under 300 bytes.
    std::size_t n = 384 + string_bound(e.id) + string_bound(e.layer.id) + string_bound(e.layer.name);
    if (e.line) n += (kMaxNumber + 1) * e.line->vertices.size() + (kMaxUnsigned + 1) * e.line->indices.size();
    if (e.mesh) {
        n += (kMaxNumber + 1) * (e.mesh->vertices.size() + e.mesh->normals.size()) +
             (kMaxUnsigned + 1) * (e.mesh->indices.size() + e.mesh->faces.size());
    }
    return n;
}

}  // namespace

std::string batch_json(const std::optional<EntityBatch>& batch) {
    if (!batch) return "null";
    std::size_t bound = 2 + kNumberSlack;
    for (const Entity& e : *batch) bound += entity_bound(e) + 1;
    std::string out;
    out.resize_and_overwrite(bound, [&](char* buf, std::size_t) {
        Writer w(buf);
        w.ch('[');
        for (std::size_t i = 0; i < batch->size(); ++i) {
            if (i) w.ch(',');
            w.entity((*batch)[i]);
        }
        w.ch(']');
        return static_cast<std::size_t>(w.end() - buf);
    });
    return out;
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
