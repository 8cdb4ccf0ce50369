#pragma once

#include <corvalto/error.h>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvalto::updater {

enum class RequireSignedVersion { No, Yes };

// Verifies a minisign signature of `package`.
//   signature_text:  base64 of the .minisig file
//   public_key_text: base64 of the minisign public-key file
//   announced_version: the release's version text, compared with the
//     trusted comment's "version:" field when there is one.
// Accepts both the legacy "Ed" (signs the bytes) and the prehashed "ED"
// (signs their BLAKE2b-512 digest) algorithms.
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
