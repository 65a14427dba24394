#!/bin/sh
# Zolmer installer for Linux and macOS.
#
# Install only:
#   curl -fsSL https://{{.Base}}/install.sh | sh
#
# Install and publish a local port at once (the key is read from the environment only):
#   curl -fsSL https://{{.Base}}/install.sh | ZOLMER_TOKEN=<your key> sh -s -- 3000
set -eu

bin_name="zolmer"
site="https://{{.Base}}"
relay="wss://{{.Base}}"
install_dir="${ZOLMER_INSTALL_DIR:-$HOME/.local/bin}"

say() { printf '%s\n' "$*"; }
fail() {
  printf 'zolmer install: %s\n' "$*" >&2
  exit 1
}

say "Zolmer installer ($site)"

os=$(uname -s | tr '[:upper:]' '[:lower:]')
machine=$(uname -m)
case "$machine" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) fail "unsupported architecture: $machine" ;;
esac

case "${os}_${arch}" in
  linux_amd64) expected="{{index .Manifest "linux_amd64"}}" ;;
  linux_arm64) expected="{{index .Manifest "linux_arm64"}}" ;;
  darwin_amd64) expected="{{index .Manifest "darwin_amd64"}}" ;;
  darwin_arm64) expected="{{index .Manifest "darwin_arm64"}}" ;;
  *) fail "no installer for ${os}_${arch}; on Windows run in PowerShell: irm $site/install.ps1 | iex" ;;
esac
[ -n "$expected" ] || fail "no build published for ${os}_${arch} yet"

file="${bin_name}_${os}_${arch}"
url="$site/dl/$expected/$file"
tmp=$(mktemp -d 2>/dev/null || mktemp -d -t zolmer)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

download() {
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL --proto '=https' --tlsv1.2 -o "$2" "$1"
  elif command -v wget >/dev/null 2>&1; then
    wget -q --https-only -O "$2" "$1"
  else
    fail "neither curl nor wget is installed"
  fi
}

say "Downloading $file"
download "$url" "$tmp/$file" ||
  fail "could not download $url; a deployment may be in progress, run the command again in a minute"

if command -v sha256sum >/dev/null 2>&1; then
  actual=$(sha256sum "$tmp/$file" | cut -d ' ' -f 1)
elif command -v shasum >/dev/null 2>&1; then
  actual=$(shasum -a 256 "$tmp/$file" | cut -d ' ' -f 1)
else
  fail "neither sha256sum nor shasum is installed, so the download cannot be verified"
fi
[ "$actual" = "$expected" ] ||
  fail "checksum mismatch for $file (expected $expected, got $actual); a deployment may be in progress, run the command again"

mkdir -p "$install_dir"
target="$install_dir/$bin_name"
# A rename replaces a copy that is running, where writing over it would fail.
cp "$tmp/$file" "$target.new"
chmod 0755 "$target.new"
mv -f "$target.new" "$target"
say "Installed $target"

case ":$PATH:" in
  *":$install_dir:"*) ;;
  *)
    profile="$HOME/.profile"
    case "${SHELL:-}" in
      */zsh) profile="$HOME/.zshrc" ;;
      */bash) profile="$HOME/.bashrc" ;;
    esac
    if ! grep -qsF "$install_dir" "$profile"; then
      {
        printf '\n# Added by the Zolmer installer\n'
        printf '%s\n' "export PATH=\"$install_dir:\$PATH\""
      } >>"$profile"
      say "Added $install_dir to PATH in $profile (new shells pick it up)"
    fi
    PATH="$install_dir:$PATH"
    export PATH
    ;;
esac

if [ -n "${ZOLMER_TOKEN:-}" ] && [ $# -gt 0 ]; then
  # The key goes to the agent through the environment alone, never as an argument that every
  # local user can read: login saves it with the relay, and the command then runs on the saved
  # login, so an older saved key cannot win either.
  rm -rf "$tmp"
  trap - EXIT
  "$target" login "$relay"
  unset ZOLMER_TOKEN
  exec "$target" "$@"
fi

say ""
say "Publish a local port (create a key on the dashboard first):"
say "  ZOLMER_TOKEN=<your key> $bin_name login $relay"
say "  $bin_name 3000"
say "Dashboard: $site"
