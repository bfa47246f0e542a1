// The updater's manifest, version and signature rules.
#include "fixtures/updater/support.h"
#include "manifest.h"
#include "minisign.h"

#include <gtest/gtest.h>

#include <functional>

namespace vestoro::updater {
namespace {

using namespace updater_test;

// The version every manifest case is compared against; the dereference assumes "1.1.1" parses. The
// cases below rely on it when they expect 1.1.2-beta.1 to be newer and 1.1.1-rc.1 to be older.
const shell::SemVer kCurrent = *shell::SemVer::parse("1.1.1");

// Each body goes through parse_manifest, and the result is sorted by its two layers. An outer
// error means a refused manifest. An empty inner value means a valid manifest with no package for
// this platform. Otherwise a release is present, and is_update decides between Update and
// NoUpdate.
TEST(UpdaterManifest, Cases) {
    enum class Want { Update, NoUpdate, NoPackage, Error };
    struct Case {
        const char* name;
        const char* body;
        Want want;
        // Left empty for the other kinds, since version and url are checked only when an update is
        // expected.
        const char* version = "";  // for Update
        const char* url = "";      // for Update
    };
    // The platform cases expect the "linux-x86_64" entry, so these expectations hold for a build
    // that reports itself as that platform. The "windows-x86_64" entry is never chosen, and a
    // platform entry replaces the top-level url.
    const Case cases[] = {
        {"newer version, package members at the top",
         R"({"version":"1.2.0","notes":"n","pub_date":"2024-05-01T10:00:00Z","url":"https://h/p","signature":"s"})",
         Want::Update, "1.2.0", "https://h/p"},
        {"name in place of version", R"({"name":"1.1.2","url":"https://h/p","signature":"s"})", Want::Update, "1.1.2",
         "https://h/p"},
        {"version is preferred to name", R"({"version":"1.1.0","name":"9.0.0","url":"u","signature":"s"})",
         Want::NoUpdate},
        {"a leading v", R"({"version":"v1.2.0","url":"u","signature":"s"})", Want::Update, "1.2.0", "u"},
        {"equal version", R"({"version":"1.1.1","notes":"n","url":"u","signature":"s"})", Want::NoUpdate},
        {"older version", R"({"version":"1.0.9","url":"u","signature":"s"})", Want::NoUpdate},
        {"build metadata does not count", R"({"version":"1.1.1+5","url":"u","signature":"s"})", Want::NoUpdate},
        {"pre-release of the next patch is newer", R"({"version":"1.1.2-beta.1","url":"u","signature":"s"})",
         Want::Update, "1.1.2-beta.1", "u"},
        {"pre-release of the current version is older", R"({"version":"1.1.1-rc.1","url":"u","signature":"s"})",
         Want::NoUpdate},
        {"this platform among platforms",
         R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"w","signature":"ws"},
             "linux-x86_64":{"url":"l","signature":"ls","with_elevated_task":false}}})",
         Want::Update, "2.0.0", "l"},
        {"platforms win over top-level members",
         R"({"version":"2.0.0","url":"top","signature":"s","platforms":{"linux-x86_64":{"url":"l","signature":"s"}}})",
         Want::Update, "2.0.0", "l"},
        {"platforms without this platform",
         R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"w","signature":"ws"}}})", Want::NoPackage},
        {"not JSON", R"({"version":"2.0.0",)", Want::Error},
        {"not an object", R"(["2.0.0"])", Want::Error},
        {"no version", R"({"notes":"n","url":"u","signature":"s"})", Want::Error},
        {"version that does not parse", R"({"version":"1.2","url":"u","signature":"s"})", Want::Error},
        {"version not a string", R"({"version":2,"url":"u","signature":"s"})", Want::Error},
        {"no url", R"({"version":"2.0.0","signature":"s"})", Want::Error},
        {"signature not a string", R"({"version":"2.0.0","url":"u","signature":1})", Want::Error},
        {"platform entry without signature", R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"l"}}})",
         Want::Error},
        {"notes not a string", R"({"version":"2.0.0","notes":[],"url":"u","signature":"s"})", Want::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked layer by layer: first the outer value, then the inner optional. A NoPackage case
        // must therefore not be an error, and an Update case must carry a release.
        auto r = parse_manifest(c.body);
        if (c.want == Want::Error) {
            EXPECT_FALSE(r.has_value());
            continue;
        }
        // The streamed error is only evaluated when the assertion fails, that is when r holds an
        // error.
        ASSERT_TRUE(r.has_value()) << r.error();
        if (c.want == Want::NoPackage) {
            EXPECT_FALSE(r->has_value());
            continue;
        }
        ASSERT_TRUE(r->has_value());
        const Release& release = **r;
        // Runs for NoUpdate cases too. Equal, older, build-metadata-only and current-version
        // pre-release offers must all give false. For example, 1.1.1+5 against 1.1.1 is not an
        // update, since build metadata takes no part in precedence.
        EXPECT_EQ(is_update(release, kCurrent), c.want == Want::Update);
        if (c.want == Want::Update) {
            // Shows the leading v being dropped: "v1.2.0" comes back as "1.2.0".
            EXPECT_EQ(release.version.to_string(), c.version);
            EXPECT_EQ(release.url, c.url);
        }
    }
}

// Walks adjacent pairs of a list in ascending precedence and checks is_update in both directions.
// The comparison must be strict: the lower offer against the higher current version is never an
// update.
TEST(UpdaterManifest, PreReleasesOrderBeforeTheirRelease) {
    // Covers the precedence rules. Fewer identifiers rank lower (alpha < alpha.1), and numeric
    // identifiers rank below alphanumeric ones (alpha.1 < alpha.beta). Numbers compare as numbers,
    // so beta.2 < beta.11 although the text would sort the other way. Any pre-release ranks below
    // its release.
    const char* ascending[] = {"1.1.2-alpha", "1.1.2-alpha.1", "1.1.2-alpha.beta", "1.1.2-beta",
                               "1.1.2-beta.2", "1.1.2-beta.11", "1.1.2-rc.1",      "1.1.2"};
    // i + 1 < size keeps the second index in range; eight entries give seven pairs.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        const auto lower = *shell::SemVer::parse(ascending[i]);
        const auto higher = *shell::SemVer::parse(ascending[i + 1]);
        // Only version is set, since is_update reads nothing else from the release in these
        // checks.
        Release offer;
        offer.version = higher;
        EXPECT_TRUE(is_update(offer, lower));
        offer.version = lower;
        EXPECT_FALSE(is_update(offer, higher));
    }
}

// Every occurrence of a placeholder expands: {{target}} twice becomes linux twice. An endpoint
// without placeholders comes back unchanged, and an unknown placeholder stays as literal text.
TEST(UpdaterManifest, EndpointPlaceholders) {
    const struct {
        const char* endpoint;
        const char* url;
    } cases[] = {
        {"https://u.example/cdn-vestoro/updater/latest.json", "https://u.example/cdn-vestoro/updater/latest.json"},
        {"https://u.example/{{target}}/{{arch}}/{{current_version}}", "https://u.example/linux/x86_64/1.1.1"},
        {"https://u.example/{{target}}-{{target}}?v={{current_version}}", "https://u.example/linux-linux?v=1.1.1"},
        {"https://u.example/{{unknown}}", "https://u.example/{{unknown}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_endpoint(c.endpoint, "1.1.1"), c.url);
}

// The title is compared exactly, its trailing space included. The notes follow a "Release Notes:"
// line with their newlines kept.
TEST(UpdaterManifest, QuestionTexts) {
    auto r = parse_manifest(R"({"version":"1.2.0","notes":"- faster\n- fixes","url":"u","signature":"s"})");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(question_title("Vestoro"), "A new version of Vestoro is available! ");
    EXPECT_EQ(question_text("Vestoro", **r, kCurrent),
              "Vestoro 1.2.0 is now available -- you have 1.1.1.\n\nWould you like to install it now?\n\n"
              "Release Notes:\n- faster\n- fixes");
}

// Keys and signatures made by the minisign tool, once for the suite.
class UpdaterMinisign : public ::testing::Test {
protected:
    // Runs once before the suite's tests. The directory comes first because the key files and the
    // package are placed inside it. The package is 10003 bytes: 10000 'p' followed by "end".
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        key_ = new SigningKey(dir_->path / "key");
        other_key_ = new SigningKey(dir_->path / "other");
        package_ = dir_->path / "package";
        write_file(package_, std::string(10000, 'p') + "end");
    }
    // Reverses the order of creation, so the keys are destroyed before the directory that holds
    // their files.
    static void TearDownTestSuite() {
        delete other_key_;
        delete key_;
        delete dir_;
    }

    // Parses key and signature from their base64 text, then verifies the bytes. The "key: " and
    // "signature: " prefixes tell a parse refusal apart from a failed verification in the error
    // text that the cases search.
    static std::expected<void, std::string> check(const std::string& public_key, const std::string& signature,
                                                  const std::string& data) {
        auto k = minisign::parse_public_key(public_key);
        if (!k) return std::unexpected("key: " + k.error());
        auto s = minisign::parse_signature(signature);
        if (!s) return std::unexpected("signature: " + s.error());
        return minisign::verify(*k, *s, std::as_bytes(std::span(data)));
    }

    // The .minisig text with one of its lines changed.
    static std::string edit_line(std::string text, std::size_t index, const std::function<std::string(std::string)>& f) {
        // Splits on '\n', keeping only lines that end in one; index 0 is the untrusted comment, 1
        // the signature line, 2 the trusted comment. It then replaces the chosen line and joins
        // every line back, each followed by '\n'. Example: "a\nb\n" with index 1 and f appending
        // "x" gives "a\nbx\n".
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        // index must be below the number of newline-terminated lines.
        lines[index] = f(lines[index]);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

    // Owned by the suite: allocated in SetUpTestSuite, deleted in TearDownTestSuite, and shared by
    // every test of the fixture.
    static inline TempDir* dir_;
    static inline SigningKey* key_;
    static inline SigningKey* other_key_;
    static inline fs::path package_;
};

// Each case passes check a public key, a base64 signature file and the data. It then expects
// success, or an error containing the given text. Every variant derives from one real signature,
// so each case changes a single thing.
TEST_F(UpdaterMinisign, Verification) {
    const std::string data = read_file(package_);
    const std::string sig_text = key_->sign_text(package_);
    // The signature line decoded: algorithm (2), key id (8), signature (64).
    auto with_raw_signature = [&](const std::function<void(std::string&)>& change) {
        return edit_line(sig_text, 1, [&](std::string line) {
            std::string raw = unbase64(line);
            change(raw);
            return base64(raw);
        });
    };
    // The public key's line decoded: algorithm (2), key id (8), key (32).
    auto key_line = [](const SigningKey& k) {
        const std::string text = read_file(k.pub);
        const auto begin = text.find('\n') + 1;
        return unbase64(text.substr(begin, text.find('\n', begin) - begin));
    };
    // Keeps the algorithm and key id of key_ (bytes 0 to 9) but puts other_key_'s 32 key bytes at
    // offset 10. The key-id check therefore passes, and only the signature check can refuse.
    std::string mixed = key_line(*key_);
    mixed.replace(10, 32, key_line(*other_key_).substr(10, 32));
    // Wrapped into a whole public key file and base64 encoded, the same form as public_key()
    // returns.
    const std::string same_id_other_key = base64("untrusted comment: minisign public key\n" + base64(mixed) + "\n");

    const struct {
        const char* name;
        std::string key;
        std::string signature;
        std::string data;
        const char* error;  // nullptr: verifies
    } cases[] = {
        {"valid prehashed signature", key_->public_key(), base64(sig_text), data, nullptr},
        {"tampered package", key_->public_key(), base64(sig_text), data.substr(0, data.size() - 1) + "E",
         "does not verify"},
        {"truncated package", key_->public_key(), base64(sig_text), data.substr(0, 100), "does not verify"},
        {"tampered trusted comment", key_->public_key(),
         base64(edit_line(sig_text, 2, [](std::string l) { return l + " (edited)"; })), data, "trusted comment"},
        {"wrong key id", key_->public_key(), base64(with_raw_signature([](std::string& raw) { raw[5] ^= 1; })), data,
         "different key"},
        {"signed with another key", other_key_->public_key(), base64(sig_text), data, "different key"},
        {"same key id, another key", same_id_other_key, base64(sig_text), data, "does not verify"},
        {"signature bytes altered", key_->public_key(),
         base64(with_raw_signature([](std::string& raw) { raw[40] ^= 0x20; })), data, "does not verify"},
        {"legacy unhashed signature", key_->public_key(), key_->sign(package_, true), data, "legacy"},
        {"unknown algorithm", key_->public_key(),
         base64(with_raw_signature([](std::string& raw) { raw[1] = 'X'; })), data, "algorithm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check(c.key, c.signature, c.data);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            // Asserted first, so r.error() is only read when r holds an error.
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
}

// A digest built from uneven pieces must verify against the same signature that the whole data
// verifies against.
TEST_F(UpdaterMinisign, PiecewiseDigestVerifiesLikeTheWholeFile) {
    const std::string data = read_file(package_);
    auto key = minisign::parse_public_key(key_->public_key());
    auto sig = minisign::parse_signature(key_->sign(package_));
    ASSERT_TRUE(key && sig);
    minisign::Hasher h;
    // 10003 bytes in steps of 777: twelve full chunks reach offset 9324, and the min clamps the
    // thirteenth to the 679 bytes left.
    for (std::size_t at = 0; at < data.size(); at += 777) {
        h.update(std::as_bytes(std::span(data).subspan(at, std::min<std::size_t>(777, data.size() - at))));
    }
    EXPECT_TRUE(minisign::verify_digest(*key, *sig, h.finish()).has_value());
}

TEST_F(UpdaterMinisign, MalformedInputIsRefused) {
    const std::string pub = read_file(key_->pub);
    const std::string sig = key_->sign_text(package_);
    // Returns the prefix up to and including the n-th newline; for example, n = 2 on a .minisig
    // keeps the untrusted comment and the signature line.
    const auto first_lines = [](const std::string& t, int n) {
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) at = t.find('\n', at) + 1;
        return t.substr(0, at);
    };
    // Each text varies a real key or signature, so a refusal shows that the parser checks that
    // part. "no untrusted comment" puts the key line first. "key line too short" gives 16
    // characters, which decode to 12 bytes, against the 42 of algorithm, id and key.
    const struct {
        const char* name;
        std::string text;
    } keys[] = {
        {"not base64", "###"},
        {"empty", ""},
        {"comment line only", base64(first_lines(pub, 1))},
        {"no untrusted comment", base64(pub.substr(pub.find('\n') + 1) + pub)},
        {"key line too short", base64(first_lines(pub, 1) + "RWQAAAAAAAAAAAAA\n")},
        {"a signature in place of a key", base64(sig)},
    };
    for (const auto& c : keys) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(minisign::parse_public_key(c.text).has_value());
    }
    // "global signature too short" keeps three real lines and ends with four characters. These
    // decode to 3 bytes, against the 64 of a global signature.
    const struct {
        const char* name;
        std::string text;
    } signatures[] = {
        {"not base64", "not base64!"},
        {"without trusted comment", base64(first_lines(sig, 2))},
        {"without global signature", base64(first_lines(sig, 3))},
        {"a public key in place of a signature", base64(pub)},
        {"global signature too short",
         base64(first_lines(sig, 3) + "AAAA\n")},
    };
    for (const auto& c : signatures) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(minisign::parse_signature(c.text).has_value());
    }
    // The unedited inputs must parse, so the refusals above come from the edits and not from the
    // fixture.
    EXPECT_TRUE(minisign::parse_public_key(base64(pub)).has_value());
    EXPECT_TRUE(minisign::parse_signature(base64(sig)).has_value());
}

}  // namespace
}  // namespace vestoro::updater
