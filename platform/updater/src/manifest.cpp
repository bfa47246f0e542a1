/*
 * Parses the JSON update manifest into a Release and builds the endpoint address and the question
 * put to the user. The version comes from "version", or from "name" when "version" is absent, with
 * a leading "v" dropped; url and signature are read from this platform's entry when a "platforms"
 * object exists, and from the top level otherwise. A "platforms" object without this platform's
 * key means no update rather than an error.
 */
#include "manifest.h"

#include <nlohmann/json.hpp>

namespace vestoro::updater {

namespace {

using nlohmann::json;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is never scanned again for the
    // placeholder; "{{arch}}" becomes "x86_64" once.
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

std::expected<std::string, std::string> string_member(const json& object, const char* key, bool required) {
    const auto it = object.find(key);
    // A missing key, or a null value for an optional one, gives an empty string for optional
    // members; a required member that is null falls through to the not-a-string error.
    if (it == object.end() || (it->is_null() && !required)) {
        if (required) return std::unexpected(std::string("missing \"") + key + "\"");
        return std::string();
    }
    if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

}  // namespace

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version) {
    std::string url(endpoint);
    replace_all(url, "{{current_version}}", current_version);
    replace_all(url, "{{target}}", kTarget);
    replace_all(url, "{{arch}}", kArch);
    return url;
}

std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view body,
                                                                  std::string_view platform_key) {
    // Parsed without exceptions: malformed text gives a discarded value instead of throwing.
    const json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("the manifest is not JSON"));
    if (!doc.is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));

    Release r;
    const char* version_key = doc.contains("version") ? "version" : "name";
    auto version_text = string_member(doc, version_key, true);
    if (!version_text) return std::unexpected(std::string("manifest: ") + version_text.error());
    std::string_view v = *version_text;
    // "v1.2.3" and "1.2.3" thus parse to the same version.
    if (v.starts_with('v')) v.remove_prefix(1);
    auto version = shell::SemVer::parse(v);
    if (!version) return std::unexpected("manifest: version \"" + *version_text + "\" is not a semantic version");
    r.version = std::move(*version);

    auto notes = string_member(doc, "notes", false);
    if (!notes) return std::unexpected("manifest: " + notes.error());
    r.notes = std::move(*notes);
    if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("manifest: \"pub_date\" is not a string"));
        r.pub_date = it->get<std::string>();
    }

    const json* platform = &doc;
    if (auto it = doc.find("platforms"); it != doc.end()) {
        if (!it->is_object()) return std::unexpected(std::string("manifest: \"platforms\" is not an object"));
        auto entry = it->find(std::string(platform_key));
        // No entry for this platform is a valid answer meaning no update, not a failure.
        if (entry == it->end()) return std::optional<Release>();
        if (!entry->is_object()) {
            return std::unexpected("manifest: platform \"" + std::string(platform_key) + "\" is not an object");
        }
        platform = &*entry;
    }
    auto url = string_member(*platform, "url", true);
    if (!url) return std::unexpected("manifest: " + url.error());
    auto signature = string_member(*platform, "signature", true);
    if (!signature) return std::unexpected("manifest: " + signature.error());
    r.url = std::move(*url);
    r.signature = std::move(*signature);
    // Absent or null leaves with_elevated_task false.
    if (auto it = platform->find("with_elevated_task"); it != platform->end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected(std::string("manifest: \"with_elevated_task\" is not a boolean"));
        r.with_elevated_task = it->get<bool>();
    }
    return std::optional<Release>(std::move(r));
}

// Only a strictly newer release counts; an equal or older offered version is not an update.
bool is_update(const Release& release, const shell::SemVer& current) { return current < release.version; }

std::string question_title(std::string_view product) {
    return "A new version of " + std::string(product) + " is available! ";
}

std::string question_text(std::string_view product, const Release& release, const shell::SemVer& current) {
    return std::string(product) + " " + release.version.to_string() + " is now available -- you have " +
           current.to_string() + ".\n\nWould you like to install it now?\n\nRelease Notes:\n" + release.notes;
}

}  // namespace vestoro::updater
