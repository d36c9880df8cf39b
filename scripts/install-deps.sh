#!/usr/bin/env bash
# Installs every Debian and npm package the project needs; skips what is present.
# The npm packages of the browser sidecar and of the test fixtures go through the cache in .cache/npm,
# which the test environment reads offline: no test fetches anything.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

BUILD_PKGS=(cmake ninja-build ccache g++ pkg-config qt6-base-dev qt6-svg-dev qt6-declarative-dev
  qt6-image-formats-plugins qcoro-qt6-dev nlohmann-json3-dev libsqlite3-dev qtkeychain-qt6-dev
  libpoppler-qt6-dev libzip-dev libgumbo-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libvterm-dev
  libpq-dev libmariadb-dev libpcre2-dev libgcrypt20-dev libfontconfig-dev zlib1g-dev libjs-highlight.js libbenchmark-dev fonts-dejavu-core fonts-liberation2
  qt6-l10n-tools libgl-dev)
TEST_PKGS=(xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools postgresql mariadb-server openssh-server zsh
  poppler-utils chromium openssl git x11-utils imagemagick unzip python3-docx python3-openpyxl
  php-cli phpunit python3-pytest curl passwd make gcc)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=""
apt_install() {
  # A fresh machine's package lists may be empty or old: read them once before the first install.
  if [ -z "$updated" ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
for p in "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] || apt_install "${missing[@]}"

# Debian's npm conflicts with the Node.js build some machines carry; install only when none is there.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  apt_install nodejs npm
fi

# The docker client for the docker tool's tests (they need no engine). Debian ships it only inside docker.io;
# a client already on PATH is kept.
if ! command -v docker >/dev/null 2>&1; then
  apt_install docker.io
fi

# The browser sidecar's playwright-core and the Jest and Vitest fixture projects of the test runner's
# tests, exactly as their lockfiles pin them; no package scripts run.
cache=$here/.cache/npm
npm_ci() {
  local dir=$1; shift
  # The registry fails a request now and then; a second and third try get past it.
  for attempt in 1 2 3; do
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error --cache "$cache" "$@") && return 0
    [ "$attempt" -lt 3 ] || return 1
    sleep 5
  done
}
# The sidecar's tests install it the way the application does, with npm reading only this cache: an
# offline install that works here is one that works there.
(cd "$here/resources/sidecar" && npm ci --offline --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=silent \
  --cache "$cache" >/dev/null 2>&1) || npm_ci "$here/resources/sidecar" --omit=dev
for fixture in jest vitest; do
  dir="$here/tests/fixtures/tests/$fixture"
  [ -x "$dir/node_modules/.bin/$fixture" ] || npm_ci "$dir"
done
