#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, and fetches the RNNoise sources.
# Safe to run again: it does nothing when everything is already present.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="$here/.cache"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

packages=(
    build-essential cmake ninja-build pkg-config ccache git ca-certificates dpkg-dev xz-utils
    libgtest-dev libgmock-dev libbenchmark-dev
    nlohmann-json3-dev libsamplerate0-dev libsndfile1-dev libboost-dev uuid-dev libplist-dev libicu-dev libzip-dev
    espeak-ng sox
    libpipewire-0.3-dev pipewire pipewire-bin wireplumber dbus-daemon
    libdbus-1-dev rtkit polkitd
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev xvfb openbox libcurl4-openssl-dev fonts-dejavu-core
    chromium fonts-wqy-microhei opencc
)
# The browser tests run on Node.js; a Node.js already on the machine (with its own npm) is used as it is.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# RNNoise is not packaged as a library on Debian 12; obs-studio's source package carries it with
# its built-in model. Fetch that source through a private apt configuration whose deb-src entries
# are derived from the machine's own apt sources, and keep only the RNNoise folder.
rnnoise_dir="$cache/rnnoise"
if [ ! -f "$rnnoise_dir/src/denoise.c" ]; then
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    apt_root="$cache/apt-src"
    rm -rf "$apt_root"
    mkdir -p "$apt_root/lists/partial" "$apt_root/archives/partial" "$apt_root/sources.list.d" "$apt_root/download"

    # deb822 files: copy each stanza of our release, with its type turned into deb-src.
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v cn="$codename" '
            BEGIN { RS=""; ORS="\n\n" }
            $0 ~ ("Suites:[^\n]*" cn) { gsub(/Types:[^\n]*/, "Types: deb-src"); print }
        ' "$f" >"$apt_root/sources.list.d/$(basename "$f")"
    done
    # One-line files.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        grep -E "^deb[[:space:]].*[[:space:]]$codename([-/][^[:space:]]*)?[[:space:]]" "$f" \
            | sed -E 's/^deb[[:space:]]/deb-src /' >>"$apt_root/sources.list.d/derived.list" || true
    done

    apt_opts=(
        -o "Dir::Etc::SourceList=/dev/null"
        -o "Dir::Etc::SourceParts=$apt_root/sources.list.d"
        -o "Dir::State::Lists=$apt_root/lists"
        -o "Dir::Cache::Archives=$apt_root/archives"
        -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
        -o "APT::Sandbox::User=root"
    )
    echo "setup: fetching the obs-studio source package for RNNoise"
    apt-get "${apt_opts[@]}" -qq update
    (cd "$apt_root/download" && apt-get "${apt_opts[@]}" -qq source --download-only obs-studio)

    orig=$(ls "$apt_root"/download/obs-studio_*.orig.tar.* | head -n 1)
    work="$apt_root/extract"
    mkdir -p "$work"
    tar -xf "$orig" -C "$work" --wildcards '*/plugins/obs-filters/rnnoise/*'
    rm -rf "$rnnoise_dir"
    mv "$(find "$work" -type d -path '*/plugins/obs-filters/rnnoise' | head -n 1)" "$rnnoise_dir"
    rm -rf "$apt_root"
    echo "setup: RNNoise sources in $rnnoise_dir"
fi

# The browser tests' driver, from the npm registry at the versions the lock file pins.
web="$here/tests/web"
if ! node -e '
    const dir = process.argv[1];
    const locked = require(dir + "/package-lock.json").packages["node_modules/playwright-core"].version;
    const installed = require(dir + "/node_modules/playwright-core/package.json").version;
    process.exit(locked === installed ? 0 : 1);' "$web" 2>/dev/null; then
    echo "setup: installing the browser tests' npm packages"
    # npm's own summary and update notices are noise here; its output is shown when it fails.
    if ! npm_output=$(cd "$web" && npm ci --no-audit --no-fund --no-update-notifier --loglevel=error 2>&1); then
        echo "$npm_output" >&2
        exit 1
    fi
fi
