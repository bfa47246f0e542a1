/*
 * Decodes named command arguments from a message's JSON object into strings, unsigned 64-bit
 * integers and signed 32-bit integers. It also builds the error texts the page receives when an
 * argument is missing, of the wrong kind or out of range. Each decode_arg specialization looks up
 * its key with find, then checks the JSON value's kind and range. Every rejection is wrapped by
 * invalid_args with the command and key.
 */
#include "command_interface/command_layer.h"

#include <limits>

namespace vestoro::command_interface {

// Example: command foo, key bar and reason r give "invalid args `bar` for command `foo`: r".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return s;
}

namespace {

using nlohmann::json;

// How the JSON reader names the value it found.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        // dump() keeps the JSON quotes, so the string ab reads as string "ab".
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        // Any other kind, such as binary or discarded, falls back to the library's type name.
        default: return v.type_name();
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
    return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

// The value under `key`, or the missing-key decoding text.
std::expected<const json*, std::string> find(const shell::CommandMessage& m, std::string_view command,
                                             std::string_view key) {
    // An argument value that is not an object, such as null or an array, is treated like an object
    // without the key.
    if (m.args.is_object()) {
        auto it = m.args.find(key);
        if (it != m.args.end()) return &*it;
    }
    return std::unexpected(invalid_args(
        command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
}

}  // namespace

template <>
std::expected<std::string, std::string> decode_arg<std::string>(const shell::CommandMessage& m,
                                                               std::string_view command, std::string_view key) {
    auto v = find(m, command, key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(invalid_args(command, key, invalid_type(**v, "a string")));
    return (*v)->get<std::string>();
}

template <>
std::expected<std::uint64_t, std::string> decode_arg<std::uint64_t>(const shell::CommandMessage& m,
                                                                   std::string_view command, std::string_view key) {
    constexpr std::string_view expected = "an unsigned 64-bit integer";
    auto v = find(m, command, key);
    if (!v) return std::unexpected(v.error());
    const json& j = **v;
    // The JSON parser stores non-negative integers as unsigned, so this covers parsed values from
    // 0 to 2^64-1.
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    // A value stored as a signed integer lands here; a negative one such as -1 is an invalid
    // value, not an invalid type.
    if (j.is_number_integer()) {
        const auto i = j.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return std::unexpected(invalid_args(command, key, invalid_value(j, expected)));
    }
    // Floats, strings and every other kind are type errors, so 1.0 is rejected.
    return std::unexpected(invalid_args(command, key, invalid_type(j, expected)));
}

template <>
std::expected<std::int32_t, std::string> decode_arg<std::int32_t>(const shell::CommandMessage& m,
                                                                 std::string_view command, std::string_view key) {
    constexpr std::string_view expected = "a signed 32-bit integer";
    auto v = find(m, command, key);
    if (!v) return std::unexpected(v.error());
    const json& j = **v;
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        // Example: 2147483647 passes, and 2147483648 is an invalid value.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(u);
        return std::unexpected(invalid_args(command, key, invalid_value(j, expected)));
    }
    if (j.is_number_integer()) {
        const auto i = j.get<std::int64_t>();
        // The int64 range check keeps the cast exact: -2147483648 passes and -2147483649 fails.
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(i);
        }
        return std::unexpected(invalid_args(command, key, invalid_value(j, expected)));
    }
    return std::unexpected(invalid_args(command, key, invalid_type(j, expected)));
}

}  // namespace vestoro::command_interface
