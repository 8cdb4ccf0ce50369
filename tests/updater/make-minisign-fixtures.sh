#!/bin/sh
# Makes minisign keys and signatures for the updater tests with the real
# minisign tool, into DIR (made fresh by the caller).
#
#   key.pub.b64, other.pub.b64   base64 of each public-key file (what the
#                                settings carry)
#   package, empty               the signed files
#   <name>.sig.b64               base64 of each .minisig (what a manifest
#                                carries); <name>.minisig is the raw file
set -eu
dir=$1
cd "$dir"

minisign -G -W -p key.pub -s key.key >/dev/null
minisign -G -W -p other.pub -s other.key >/dev/null
base64 -w0 key.pub > key.pub.b64
base64 -w0 other.pub > other.pub.b64

head -c 65536 /dev/urandom > package
: > empty

tab=$(printf '\t')
# sign NAME KEY FILE [minisign options...] -- signs FILE, keeps NAME.minisig
sign() {
    name=$1 key=$2 file=$3
    shift 3
    minisign -S -s "$key" -m "$file" -x "$name.minisig" "$@" >/dev/null
    base64 -w0 "$name.minisig" > "$name.sig.b64"
}

sign versioned key.key package -t "timestamp:1${tab}file:package${tab}version:1.0.4"
sign v_prefixed key.key package -t "timestamp:1${tab}file:package${tab}version:vv1.0.4"
sign mismatch key.key package -t "timestamp:1${tab}file:package${tab}version:1.0.5"
sign build_mismatch key.key package -t "timestamp:1${tab}file:package${tab}version:1.0.4+7"
sign not_semver key.key package -t "timestamp:1${tab}file:package${tab}version:nightly"
sign first_field key.key package -t "version:1.0.4${tab}version:9.9.9"
sign unversioned key.key package -t "timestamp:1${tab}file:package"
sign legacy key.key package -l -t "timestamp:1${tab}file:package${tab}version:1.0.4"
sign legacy_default key.key package -l
sign other_key other.key package -t "timestamp:1${tab}file:package${tab}version:1.0.4"
sign empty key.key empty -t "file:empty${tab}version:1.0.4"
