#include "updater/verify/base64.h"
#include "updater/verify/minisign.h"

#include "test_support.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sodium.h>

using namespace corvalto::updater;
using namespace corvalto::test;

namespace {

std::string const verification_failed = "The signature verification failed";

std::string to_base64(std::string_view bytes)
{
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.find('\0'));
    return text;
}

std::string from_base64(std::string_view text)
{
    auto bytes = base64_decode(text);
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string join_lines(std::vector<std::string> const& lines, std::string_view ending = "\n")
{
    std::string text;
    for (auto const& line : lines)
        text += line + std::string(ending);
    return text;
}

// A signature text (base64 of a .minisig) with its file's lines edited.
std::string edit_signature(std::string_view name, std::function<void(std::vector<std::string>&)> const& edit, std::string_view ending = "\n")
{
    auto lines = lines_of(fixture_text(std::string(name) + ".minisig"));
    edit(lines);
    return to_base64(join_lines(lines, ending));
}

// Edits the decoded bytes of one base64 line.
void edit_line_bytes(std::string& line, std::function<void(std::string&)> const& edit)
{
    std::string bytes = from_base64(line);
    edit(bytes);
    line = to_base64(bytes);
}

// The Ed25519 secret key inside minisign's unencrypted (-W) key file:
// algorithm, kdf, checksum algorithm (2 bytes each), salt (32), opslimit and
// memlimit (8 each), key id (8), secret key (64), checksum (32).
std::string secret_key(std::string_view key_file)
{
    std::string bytes = from_base64(lines_of(fixture_text(key_file))[1]);
    EXPECT_EQ(bytes.size(), 158u);
    return bytes.substr(2 + 2 + 2 + 32 + 8 + 8 + 8, crypto_sign_SECRETKEYBYTES);
}

// Signs line 4 anew for whatever lines 2 and 3 now hold.
void resign_global(std::vector<std::string>& lines, std::string const& secret)
{
    std::string message = from_base64(lines[1]).substr(10) + lines[2].substr(std::string_view("trusted comment: ").size());
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<unsigned char const*>(message.data()), message.size(),
        reinterpret_cast<unsigned char const*>(secret.data()));
    lines[3] = to_base64(std::string_view(reinterpret_cast<char const*>(global), sizeof global));
}

struct Case {
    std::string label;
    std::string signature;
    std::string announced = "1.0.4";
    RequireSignedVersion require = RequireSignedVersion::No;
    std::optional<std::string> message = std::nullopt; // nullopt: accepted
    std::string key = "key.pub.b64";
    std::string package = "package";
};

// The check fed the package in pieces of `piece` bytes, as a file is read.
corvalto::Result<void> verify_in_pieces(std::span<uint8_t const> package, Case const& c, std::string const& key, size_t piece)
{
    auto check = TRY(SignatureCheck::create(c.signature, key, c.announced, c.require));
    for (size_t at = 0; at < package.size(); at += piece)
        check.update(package.subspan(at, std::min(piece, package.size() - at)));
    return check.finish();
}

// Each case in one call, then fed in pieces of several sizes: how the
// package arrives changes neither the outcome nor the message.
void run(std::vector<Case> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string package = fixture_text(c.package);
        std::string key = fixture_text(c.key);
        std::span<uint8_t const> bytes(reinterpret_cast<uint8_t const*>(package.data()), package.size());
        auto expect = [&](corvalto::Result<void> const& result) {
            if (!c.message) {
                EXPECT_TRUE(result) << result.error().message;
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().message, *c.message);
            }
        };
        expect(verify_signature(bytes, c.signature, key, c.announced, c.require));
        for (size_t piece : { size_t(1), size_t(1000), std::max(bytes.size(), size_t(1)) }) {
            SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
            expect(verify_in_pieces(bytes, c, key, piece));
        }
    }
}

std::string sig(std::string_view name)
{
    return fixture_text(std::string(name) + ".sig.b64");
}

std::string mismatch(std::string_view signed_value, std::string_view announced)
{
    return "The update was signed for version " + std::string(signed_value) + " but the update endpoint announced version "
        + std::string(announced) + ". The endpoint response may have been tampered with to force installing a different release.";
}

std::string const unversioned_refused
    = "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

}

TEST(Minisign, VersionRulesAgainstRealSignatures)
{
    run({
        { .label = "ED, version:1.0.4", .signature = sig("versioned") },
        { .label = "ED, version:1.0.4, announced v1.0.4", .signature = sig("versioned"), .announced = "v1.0.4" },
        { .label = "ED, version:vv1.0.4", .signature = sig("v_prefixed") },
        { .label = "ED, version:1.0.5", .signature = sig("mismatch"), .message = mismatch("1.0.5", "1.0.4") },
        { .label = "ED, build metadata differs", .signature = sig("build_mismatch"), .message = mismatch("1.0.4+7", "1.0.4") },
        { .label = "version:vv1.0.4 quoted as written", .signature = sig("v_prefixed"), .announced = "1.0.3", .message = mismatch("vv1.0.4", "1.0.3") },
        { .label = "not semver, byte-equal", .signature = sig("not_semver"), .announced = "nightly" },
        { .label = "not semver, different", .signature = sig("not_semver"), .message = mismatch("nightly", "1.0.4") },
        { .label = "announced not semver", .signature = sig("versioned"), .announced = "1.0", .message = mismatch("1.0.4", "1.0") },
        { .label = "first version field counts", .signature = sig("first_field") },
        { .label = "no version field", .signature = sig("unversioned") },
        { .label = "no version field, required", .signature = sig("unversioned"), .require = RequireSignedVersion::Yes, .message = unversioned_refused },
        { .label = "version field, required", .signature = sig("versioned"), .require = RequireSignedVersion::Yes },
        { .label = "legacy Ed", .signature = sig("legacy") },
        { .label = "legacy Ed, version:1.0.4 vs 1.0.5", .signature = sig("legacy"), .announced = "1.0.5", .message = mismatch("1.0.4", "1.0.5") },
        { .label = "legacy Ed, default comment", .signature = sig("legacy_default"), .announced = "7.7.7" },
        { .label = "legacy Ed, default comment, required", .signature = sig("legacy_default"), .require = RequireSignedVersion::Yes, .message = unversioned_refused },
        { .label = "empty package", .signature = sig("empty"), .package = "empty" },
    });
}

TEST(Minisign, RefusesTamperingAndOtherKeys)
{
    std::string tampered = fixture_text("package");
    tampered[tampered.size() / 2] ^= 0x01;
    write_file(minisign_fixtures() / "package.tampered", tampered);

    auto change_comment = [](std::vector<std::string>& lines) { lines[2] += "x"; };
    auto change_version = [](std::vector<std::string>& lines) {
        lines[2].replace(lines[2].find("version:1.0.4"), 13, "version:1.0.9");
    };
    auto flip_signature_bit = [](std::vector<std::string>& lines) {
        edit_line_bytes(lines[1], [](std::string& bytes) { bytes[20] ^= 0x10; });
    };

    run({
        { .label = "ED, one package byte changed", .signature = sig("versioned"), .message = verification_failed, .package = "package.tampered" },
        { .label = "Ed, one package byte changed", .signature = sig("legacy"), .message = verification_failed, .package = "package.tampered" },
        { .label = "signed for the empty package", .signature = sig("empty"), .message = verification_failed },
        { .label = "ED, trusted comment changed", .signature = edit_signature("versioned", change_comment), .message = verification_failed },
        { .label = "ED, signed version changed", .signature = edit_signature("versioned", change_version), .announced = "1.0.9", .message = verification_failed },
        { .label = "Ed, trusted comment changed", .signature = edit_signature("legacy", change_comment), .message = verification_failed },
        { .label = "signature bit flipped", .signature = edit_signature("versioned", flip_signature_bit), .message = verification_failed },
        { .label = "another key", .signature = sig("other_key"), .message = "The signature was created with a different key than the one provided" },
        { .label = "another key, its own public key", .signature = sig("other_key"), .key = "other.pub.b64" },
        { .label = "right signature, other public key", .signature = sig("versioned"), .message = "The signature was created with a different key than the one provided", .key = "other.pub.b64" },
    });
}

// Ed25519 signatures are malleable unless S < L is enforced: S + L passes a
// verifier that reduces S first. The global signature is made anew here, so
// only the check of S can refuse it.
TEST(Minisign, RefusesANonCanonicalScalar)
{
    static constexpr uint8_t group_order[32] = {
        0xed,
        0xd3,
        0xf5,
        0x5c,
        0x1a,
        0x63,
        0x12,
        0x58,
        0xd6,
        0x9c,
        0xf7,
        0xa2,
        0xde,
        0xf9,
        0xde,
        0x14,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x10,
    };
    std::string const secret = secret_key("key.key");
    auto add_group_order = [&](std::vector<std::string>& lines) {
        edit_line_bytes(lines[1], [](std::string& bytes) {
            // S is the second half of the 64 signature bytes, little-endian.
            unsigned carry = 0;
            for (size_t i = 0; i < 32; ++i) {
                unsigned sum = uint8_t(bytes[10 + 32 + i]) + group_order[i] + carry;
                bytes[10 + 32 + i] = char(sum & 0xFF);
                carry = sum >> 8;
            }
        });
        resign_global(lines, secret);
    };
    auto only_resign = [&](std::vector<std::string>& lines) { resign_global(lines, secret); };
    run({
        { .label = "re-signed global signature alone", .signature = edit_signature("legacy", only_resign) },
        { .label = "Ed, S + L", .signature = edit_signature("legacy", add_group_order), .message = verification_failed },
        { .label = "ED, S + L", .signature = edit_signature("versioned", add_group_order), .message = verification_failed },
    });
}

TEST(Minisign, ReadsTheFileFormatsStrictly)
{
    std::string const invalid = "Invalid encoding in minisign data";
    std::string const unsupported = "This signature algorithm is not supported by this implementation";
    auto const key_lines = lines_of(fixture_text("key.pub"));
    auto key_text = [](std::vector<std::string> lines) { return to_base64(join_lines(lines)); };
    auto set_algorithm = [](std::string algorithm) {
        return [algorithm](std::vector<std::string>& lines) {
            edit_line_bytes(lines[1], [&](std::string& bytes) { bytes.replace(0, 2, algorithm); });
        };
    };
    auto drop_line = [](size_t index) { return [index](std::vector<std::string>& lines) { lines.erase(lines.begin() + ptrdiff_t(index)); }; };

    auto key_with = [&](std::string const& label, std::vector<std::string> lines) {
        write_file(minisign_fixtures() / (label + ".pub.b64"), key_text(lines));
        return label + ".pub.b64";
    };
    auto key_algorithm = key_lines;
    edit_line_bytes(key_algorithm[1], [](std::string& bytes) { bytes[1] = 'x'; });
    auto key_short = key_lines;
    edit_line_bytes(key_short[1], [](std::string& bytes) { bytes.pop_back(); });
    auto key_crlf_extra = key_lines;
    key_crlf_extra[0] += "\r";
    key_crlf_extra[1] += "\r";
    key_crlf_extra.push_back("anything after the key line");

    run({
        { .label = "CRLF line endings, extra lines", .signature = edit_signature(
                                                         "versioned", [](auto& lines) { lines.push_back("more"); }, "\r\n") },
        { .label = "no final line feed", .signature = to_base64(fixture_text("versioned.minisig").substr(0, fixture_text("versioned.minisig").size() - 1)) },
        { .label = "three lines", .signature = edit_signature("versioned", drop_line(3)), .message = invalid },
        { .label = "empty signature file", .signature = "", .message = invalid },
        { .label = "signature line one byte short", .signature = edit_signature("versioned", [](auto& lines) { edit_line_bytes(lines[1], [](std::string& b) { b.pop_back(); }); }), .message = invalid },
        { .label = "signature line not base64", .signature = edit_signature("versioned", [](auto& lines) { lines[1] += " "; }), .message = invalid },
        { .label = "global signature too long", .signature = edit_signature("versioned", [](auto& lines) { edit_line_bytes(lines[3], [](std::string& b) { b += 'x'; }); }), .message = invalid },
        { .label = "trusted comment prefix missing", .signature = edit_signature("versioned", [](auto& lines) { lines[2].erase(0, 8); }), .message = invalid },
        { .label = "line 3 before the algorithm", .signature = edit_signature("versioned", [&](auto& lines) { set_algorithm("EX")(lines); lines[2] = "comment"; }), .message = invalid },
        { .label = "signature algorithm Ex", .signature = edit_signature("versioned", set_algorithm("Ex")), .message = unsupported },
        { .label = "signature algorithm ed", .signature = edit_signature("versioned", set_algorithm("ed")), .message = unsupported },
        { .label = "key algorithm Ex", .signature = sig("versioned"), .message = unsupported, .key = key_with("key_algorithm", key_algorithm) },
        { .label = "key line short", .signature = sig("versioned"), .message = invalid, .key = key_with("key_short", key_short) },
        { .label = "key file with one line", .signature = sig("versioned"), .message = invalid, .key = key_with("key_one_line", { key_lines[0] }) },
        { .label = "key is checked before the signature", .signature = "not base64", .message = invalid, .key = key_with("key_one_line", { key_lines[0] }) },
        { .label = "key with CRLF and extra lines", .signature = sig("versioned"), .key = key_with("key_crlf", key_crlf_extra) },
    });
}

TEST(Minisign, ExplainsTextsThatAreNotBase64OfAFile)
{
    std::string const raw_signature = fixture_text("versioned.minisig");
    std::string const raw_key = fixture_text("key.pub");
    write_file(minisign_fixtures() / "raw.pub", raw_key);
    std::string const binary = to_base64("\xff\xfe\x00 not text");
    write_file(minisign_fixtures() / "binary.pub.b64", binary);
    auto not_utf8 = [](std::string const& text) {
        return "The signature `" + text
            + "` could not be decoded, please check if it is a valid base64 string. The signature should be the contents of the `.minisig` file generated by the release tooling, as a string.";
    };
    run({
        { .label = "raw .minisig as the signature text", .signature = raw_signature, .message = "Invalid symbol 32, offset 9." },
        { .label = "raw public-key file as the key text", .signature = sig("versioned"), .message = "Invalid symbol 32, offset 9.", .key = "raw.pub" },
        { .label = "signature text with a line break", .signature = sig("versioned") + "\n", .message = "Invalid symbol 10, offset " + std::to_string(sig("versioned").size()) + "." },
        { .label = "signature text decodes to binary", .signature = binary, .message = not_utf8(binary) },
        { .label = "key text decodes to binary", .signature = sig("versioned"), .message = not_utf8(binary), .key = "binary.pub.b64" },
    });
}
