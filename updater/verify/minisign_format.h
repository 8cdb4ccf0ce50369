#pragma once

#include <cstddef>
#include <string_view>

// The minisign public-key and signature file formats, in one place.
namespace corvalto::updater::minisign {

inline constexpr size_t algorithm_bytes = 2;
inline constexpr size_t key_id_bytes = 8;
inline constexpr size_t public_key_bytes = 32;
inline constexpr size_t signature_bytes = 64;
inline constexpr size_t global_signature_bytes = 64;
// BLAKE2b-512 digest signed by the prehashed algorithm.
inline constexpr size_t prehash_bytes = 64;

// Key line: algorithm, key id, Ed25519 public key.
inline constexpr size_t key_line_bytes = algorithm_bytes + key_id_bytes + public_key_bytes; // 42
// Signature line: algorithm, key id, Ed25519 signature.
inline constexpr size_t signature_line_bytes = algorithm_bytes + key_id_bytes + signature_bytes; // 74

// Legacy: the signature covers the file's bytes.
inline constexpr std::string_view algorithm_legacy = "Ed";
// Prehashed: the signature covers the BLAKE2b-512 digest of the file.
inline constexpr std::string_view algorithm_prehashed = "ED";

inline constexpr std::string_view trusted_comment_prefix = "trusted comment: ";
// The field of the trusted comment (fields are tab-separated) that names the
// release a signature was made for.
inline constexpr std::string_view version_field_prefix = "version:";

}
