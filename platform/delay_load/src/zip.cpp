// libzip's functions that the model-file command calls, loaded on first use
// (it brings the crypto library with it). Without the library an archive
// cannot be opened, and the error text says why.
#define ZIP_EXTERN
#include <zip.h>

#include "vestoro/delay_load/library.h"

#include <cstring>

namespace {

// One Library object for all forwarders, created on first call so that nothing is loaded at
// program start; each forwarder's static `real` is resolved through it once.
vestoro::delay_load::Library& libzip() {
    static vestoro::delay_load::Library lib(VESTORO_ZIP_SONAME);
    return lib;
}

// The text zip_error_strerror returns when the library is missing; the soname is joined in at
// compile time by string-literal concatenation.
constexpr const char* kUnavailable = "the archive library " VESTORO_ZIP_SONAME " cannot be loaded";

// Marks an out-parameter error as an internal failure with no system code and no string, so a
// caller that reads it after a null result sees a failure rather than unset fields; a null error
// is left alone.
void fail(zip_error_t* error) {
    if (error) *error = zip_error_t{ZIP_ER_INTERNAL, 0, nullptr};
}

}  // namespace

extern "C" {

// Without the library the error is still set to a defined no-error state, so code that inspects it
// later reads initialised fields.
void zip_error_init(zip_error_t* error) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_error_init);
    if (real) real(error);
    else *error = zip_error_t{ZIP_ER_OK, 0, nullptr};
}

// Keeps the caller's code even without the library, so the failure it records is not lost.
void zip_error_init_with_code(zip_error_t* error, int code) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_error_init_with_code);
    if (real) real(error, code);
    else *error = zip_error_t{code, 0, nullptr};
}

// Nothing to release without the library, since the fallback initialisers store no string pointer.
void zip_error_fini(zip_error_t* error) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_error_fini);
    if (real) real(error);
}

// Without the library every error reads as kUnavailable, whatever code it holds, so the message
// names the real cause.
const char* zip_error_strerror(zip_error_t* error) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_error_strerror);
    return real ? real(error) : kUnavailable;
}

// Creating a source is one of the calls that can first meet a missing library: it returns null
// with the error marked internal.
zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t length, int freep, zip_error_t* error) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_source_buffer_create);
    if (real) return real(data, length, freep, error);
    fail(error);
    return nullptr;
}

void zip_source_free(zip_source_t* source) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_source_free);
    if (real) real(source);
}

void zip_error_set(zip_error_t* error, int code, int system_code) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_error_set);
    if (real) real(error, code, system_code);
    else if (error) *error = zip_error_t{code, system_code, nullptr};
}

// A negative count reports failure, like the other numeric forwarders here.
zip_int64_t zip_error_to_data(const zip_error_t* error, void* data, zip_uint64_t length) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_error_to_data);
    return real ? real(error, data, length) : -1;
}

zip_source_t* zip_source_function_create(zip_source_callback callback, void* user, zip_error_t* error) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_source_function_create);
    if (real) return real(callback, user, error);
    fail(error);
    return nullptr;
}

// Fails the same way as source creation: -1 and an internal error.
zip_int64_t zip_source_seek_compute_offset(zip_uint64_t offset, zip_uint64_t length, void* data,
                                           zip_uint64_t data_length, zip_error_t* error) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_source_seek_compute_offset);
    if (real) return real(offset, length, data, data_length, error);
    fail(error);
    return -1;
}

// Opening the archive is where a missing library ends the attempt; without an archive none of the
// calls below is reached.
zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_open_from_source);
    if (real) return real(source, flags, error);
    fail(error);
    return nullptr;
}

// Below, an archive exists, so the library was loaded.

void zip_discard(zip_t* archive) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_discard);
    if (real) real(archive);
}

zip_error_t* zip_get_error(zip_t* archive) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_get_error);
    return real(archive);
}

// These forwarders still keep a fallback result: -1, null or a zeroed struct, the failure values
// their callers already handle.
zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_get_num_entries);
    return real ? real(archive, flags) : -1;
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_get_name);
    return real ? real(archive, index, flags) : nullptr;
}

// Without the library the struct is zeroed, so none of its fields holds stray bytes.
void zip_stat_init(zip_stat_t* stat) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_stat_init);
    if (real) real(stat);
    else std::memset(stat, 0, sizeof *stat);
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_stat_index);
    return real ? real(archive, index, flags, stat) : -1;
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_fopen_index);
    return real ? real(archive, index, flags) : nullptr;
}

// -1 reads as a read error to a loop that reads until it gets 0.
zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t length) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_fread);
    return real ? real(file, buffer, length) : -1;
}

zip_error_t* zip_file_get_error(zip_file_t* file) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_file_get_error);
    return real(file);
}

int zip_fclose(zip_file_t* file) {
    VESTORO_DELAY_RESOLVE(libzip(), zip_fclose);
    return real ? real(file) : -1;
}

}  // extern "C"
