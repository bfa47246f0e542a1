// libcurl's functions that the shell and the updater call, loaded on first
// use. Loading also initialises libcurl once, off the main thread's start-up.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "vestoro/delay_load/library.h"

#include <cstdarg>

namespace {

vestoro::delay_load::Library& libcurl() {
    static vestoro::delay_load::Library lib(VESTORO_CURL_SONAME);
    return lib;
}

// The library's own global initialisation, once, before any other call.
bool ready() {
    static const bool ok = [] {
        VESTORO_DELAY_RESOLVE(libcurl(), curl_global_init);
        return real && real(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    return ok;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_global_init);
    return ready() ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_easy_init);
    return ready() && real ? real() : nullptr;
}

// The one argument after the option has the type that the option's number
// range gives: long, object pointer, function pointer, curl_off_t or blob.
CURLcode curl_easy_setopt(CURL* curl_handle, CURLoption option, ...) {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_easy_setopt);
    if (!real) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) rc = real(curl_handle, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT) rc = real(curl_handle, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T) rc = real(curl_handle, option, va_arg(ap, void (*)()));
    else if (option < CURLOPTTYPE_BLOB) rc = real(curl_handle, option, va_arg(ap, curl_off_t));
    else rc = real(curl_handle, option, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl_handle, CURLINFO info, ...) {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return real(curl_handle, info, out);
}

CURLcode curl_easy_perform(CURL* curl_handle) {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_easy_perform);
    return real ? real(curl_handle) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* curl_handle) {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_easy_reset);
    if (real) real(curl_handle);
}

void curl_easy_cleanup(CURL* curl_handle) {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_easy_cleanup);
    if (real) real(curl_handle);
}

const char* curl_easy_strerror(CURLcode code) {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_easy_strerror);
    return real ? real(code) : "the HTTP library " VESTORO_CURL_SONAME " cannot be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_slist_append);
    return ready() && real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    VESTORO_DELAY_RESOLVE(libcurl(), curl_slist_free_all);
    if (real) real(list);
}

}  // extern "C"
