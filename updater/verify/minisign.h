#pragma once

#include <corvalto/error.h>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvalto::updater {

enum class RequireSignedVersion { No,
    Yes };

// A minisign signature check of a package that may arrive in pieces.
// create() reads the public key and the signature and compares their key
// ids, so every failure that does not depend on the package comes out
// before any of it is read. The package is then fed in order through
// update(), and finish() decides, with the messages and the precedence of
// verify_signature().
//
// A prehashed ("ED") signature covers the BLAKE2b-512 digest of the
// package, so each piece is hashed as it comes and forgotten. A legacy
// ("Ed") signature covers the bytes themselves: update() keeps a copy of
// them until finish(), unless the package is handed over whole to
// finish(package).
class SignatureCheck {
public:
    static Result<SignatureCheck> create(std::string_view signature_text,
        std::string_view public_key_text,
        std::string_view announced_version,
        RequireSignedVersion require_signed_version);

    SignatureCheck(SignatureCheck&&) noexcept;
    SignatureCheck& operator=(SignatureCheck&&) noexcept;
    ~SignatureCheck();

    // Whether the signature covers the package's digest ("ED"): update()
    // then holds nothing of the package.
    bool is_prehashed() const;

    // The next piece of the package.
    void update(std::span<uint8_t const> piece);

    // The package was fed whole through update(): checks its signature,
    // then the global signature and the signed version. The check is spent.
    Result<void> finish();

    // The same for a package held whole in memory and not fed through
    // update(); a legacy signature is checked straight from `package`.
    Result<void> finish(std::span<uint8_t const> package);

private:
    struct State;
    explicit SignatureCheck(std::unique_ptr<State> state);
    Result<void> finish_with_message(std::span<uint8_t const> message);

    std::unique_ptr<State> m_state;
};

// Verifies a minisign signature of `package`.
//   signature_text:  base64 of the .minisig file
//   public_key_text: base64 of the minisign public-key file
//   announced_version: the release's version text, compared with the
//     trusted comment's "version:" field when there is one.
// Accepts both the legacy "Ed" (signs the bytes) and the prehashed "ED"
// (signs their BLAKE2b-512 digest) algorithms. SignatureCheck in one call.
Result<void> verify_signature(std::span<uint8_t const> package,
    std::string_view signature_text,
    std::string_view public_key_text,
    std::string_view announced_version,
    RequireSignedVersion require_signed_version);

// What a signature says about itself, read without verifying anything: the
// id of the key that made it and its trusted comment. For release tooling
// that reports what a manifest offers; the comment is trusted only once
// verify_signature has accepted the signature.
struct SignatureDescription {
    std::string key_id; // as minisign prints it: 16 upper-case hex digits
    std::string trusted_comment;
};
Result<SignatureDescription> describe_signature(std::string_view signature_text);

// The id of a public key (base64 of the public-key file), as minisign prints it.
Result<std::string> public_key_id(std::string_view public_key_text);

}
