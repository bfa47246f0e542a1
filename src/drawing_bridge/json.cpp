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

// "-2.2250738585072014e-308" and "-0.000012345678901234567" are the longest.
static_assert(std::endian::native == std::endian::little, "the digit words are little-endian");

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
        const int e10 = (e2 * 1233) >> 12;    // floor(log10(a)) or one less: -6 to 14
        for (int digits = 15; digits <= 17; ++digits) {
            int k = digits - 1 - e10;  // decimal places: 0 to 22
            std::uint64_t r = nearest(m, s, k);
            if (r >= kPow10[digits]) {
                if (k == 0) return false;  // just below 1e15
                r = nearest(m, s, --k);
            }
            if (reads_back(r, k, m, s, fraction == 0)) {
                write_fixed(v < 0, a, r, k);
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

    // round(m * 10^k / 2^s), half to even; m * 10^22 is below 2^127.
    static std::uint64_t nearest(std::uint64_t m, int s, int k) {
        const Wide n = static_cast<Wide>(m) * kPow10[k];
        const Wide half = static_cast<Wide>(1) << (s - 1);
        Wide r = n >> s;
        const Wide rest = n & ((half << 1) - 1);
        if (rest > half || (rest == half && (r & 1))) ++r;
        return static_cast<std::uint64_t>(r);
    }

    // Whether r / 10^k reads back as a = m * 2^-s: whether it is nearer to a
    // than half the gap to a's neighbours, scaled by 10^k * 2^(s + 1); a tie
    // goes to the even m. Below a power of two the gap is half as wide.
    static bool reads_back(std::uint64_t r, int k, std::uint64_t m, int s, bool power_of_two) {
        const Wide p = kPow10[k];
        const Wide lhs = static_cast<Wide>(r) << (s + 1);  // r < 10^17: below 2^127
        const Wide mid = static_cast<Wide>(2 * m) * p;     // below 2^128
        const bool even = (m & 1) == 0;
        if (lhs >= mid) {
            const Wide d = lhs - mid;
            return d < p || (d == p && even);
        }
        const Wide d = mid - lhs;
        if (power_of_two) return d <= p && 2 * d <= p;
        return d < p || (d == p && even);
    }

    // r / 10^k as whole.fraction; its whole part is a's (no whole number lies
    // between a double and a decimal that reads back to it).
    void write_fixed(bool negative, double a, std::uint64_t r, int k) {
        // Trailing zeros of the fraction go, by constants (multiplications).
        if (k >= 8 && r % 100000000 == 0) {
            r /= 100000000;
            k -= 8;
        }
        if (k >= 4 && r % 10000 == 0) {
            r /= 10000;
            k -= 4;
        }
        if (k >= 2 && r % 100 == 0) {
            r /= 100;
            k -= 2;
        }
        if (k >= 1 && r % 10 == 0) {
            r /= 10;
            --k;
        }
        char* o = p_;
        if (negative) *o++ = '-';
        const std::uint64_t whole = k == 0 ? r : static_cast<std::uint64_t>(a);
        o = whole_digits(o, whole);
        *o++ = '.';
        if (k == 0) {
            *o++ = '0';
        } else {
            fixed_digits(o, r - whole * static_cast<std::uint64_t>(kPow10[k]), k);
            o += k;
        }
        p_ = o;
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

    // Exactly `count` decimal digits of `value` (count <= 24), with leading
    // zeros. May store up to 8 bytes past them.
    static void fixed_digits(char* o, std::uint64_t value, int count) {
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
        if (lead > 0) {
            const std::uint64_t w = eight_digits(static_cast<std::uint32_t>(value)) >> (8 * (8 - lead));
            std::memcpy(o, &w, 8);
            o += lead;
        }
        if (blocks >= 2) {
            const std::uint64_t w = eight_digits(static_cast<std::uint32_t>(high));
            std::memcpy(o, &w, 8);
            o += 8;
        }
        if (blocks >= 1) {
            const std::uint64_t w = eight_digits(static_cast<std::uint32_t>(low));
            std::memcpy(o, &w, 8);
        }
    }

    // x < 10^16 without leading zeros.
    static char* whole_digits(char* o, std::uint64_t x) {
        std::uint64_t low = 0;
        const bool long_number = x >= 100000000;
        if (long_number) {
            low = x % 100000000;
            x /= 100000000;
        }
        int n = 1;
        for (std::uint32_t p = 10; n < 8 && x >= p; p *= 10) ++n;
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
