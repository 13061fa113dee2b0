#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (run as root). Idempotent.
set -euo pipefail

packages=(
  cmake ninja-build ccache mold g++ pkg-config make libgtest-dev libgmock-dev
  libgit2-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libasio-dev libhowardhinnant-date-dev libssl-dev libicu-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth imagemagick xdotool
  libayatana-appindicator3-dev libsecret-1-dev gnome-keyring libsecret-tools dbus bubblewrap
  chromium chromium-headless-shell fonts-inter fonts-jetbrains-mono openssh-server openssh-client lighttpd lighttpd-mod-openssl git git-lfs gnupg nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian on some images; only install them when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs/}")
  missing=("${missing[@]/npm/}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update < /dev/null
  apt-get install -y --no-install-recommends "${filtered[@]}" < /dev/null
  dpkg --configure -a < /dev/null || true
fi

# Page test dependencies (playwright-core drives the Debian chromium-headless-shell; no browser download).
# node_modules is reinstalled whenever the lock file differs from the one it was installed from.
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$root/package-lock.json" ] && ! cmp -s "$root/package-lock.json" "$root/node_modules/.ruvo-installed-lock.json"; then
  (cd "$root" && npm ci --no-audit --no-fund < /dev/null && cp package-lock.json node_modules/.ruvo-installed-lock.json)
fi
