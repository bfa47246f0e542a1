// HRESULT codes of the stand-in Windows Runtime.
#pragma once

#include <cstdint>

namespace vestoro::winrt {

using HRESULT = std::int32_t;

// The bit pattern is reinterpreted as a signed value, so any code with the top bit set is
// negative; failed and succeeded look only at that sign, which makes S_FALSE (1) a success.
constexpr HRESULT hr(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
constexpr bool failed(HRESULT h) { return h < 0; }
constexpr bool succeeded(HRESULT h) { return h >= 0; }
// Keeps the low 16 bits, adds facility 7 and the failure bit: Win32 code 5 gives 0x80070005, the
// value of E_ACCESSDENIED below. Zero maps to S_OK instead of a failure, and bits above 0xFFFF are
// dropped.
constexpr HRESULT hresult_from_win32(std::uint32_t code) {
    return code == 0 ? 0 : hr((code & 0xFFFF) | (7u << 16) | 0x80000000u);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hr(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
inline constexpr HRESULT E_POINTER = hr(0x80004003);
inline constexpr HRESULT E_ABORT = hr(0x80004004);
inline constexpr HRESULT E_FAIL = hr(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hr(0x8000FFFF);
inline constexpr HRESULT E_BOUNDS = hr(0x8000000B);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = hr(0x8000000E);
inline constexpr HRESULT RO_E_CLOSED = hr(0x80000013);
inline constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = hr(0x80000018);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hr(0x80040154);
inline constexpr HRESULT E_ACCESSDENIED = hr(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hr(0x80070057);
// These win32-facility codes follow the same layout, e.g. code 2 through hresult_from_win32 gives
// 0x80070002.
inline constexpr HRESULT HRESULT_FILE_NOT_FOUND = hr(0x80070002);
inline constexpr HRESULT HRESULT_DEVICE_NOT_CONNECTED = hr(0x8007048F);
inline constexpr HRESULT HRESULT_ELEMENT_NOT_FOUND = hr(0x80070490);
inline constexpr HRESULT HRESULT_OPERATION_ABORTED = hr(0x800703E3);
// What the UTF-8 decoder of DataReader::ReadString fails with.
inline constexpr HRESULT HRESULT_NO_UNICODE_TRANSLATION = hr(0x80070459);
inline constexpr HRESULT HRESULT_CONNECTION_REFUSED = hr(0x8007274D);
inline constexpr HRESULT HRESULT_TIMED_OUT = hr(0x8007274C);
// StoreAsync fails with this once the instrument has ended the link.
inline constexpr HRESULT HRESULT_CONNECTION_RESET = hr(0x80072746);
// The generic failure code that program code raises with a message of its own.
inline constexpr HRESULT E_GENERIC_FAILURE = hr(0xFFFFFFFF);

}  // namespace vestoro::winrt
