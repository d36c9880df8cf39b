#!/usr/bin/env bash
# Installs every Debian and npm package the project needs; skips what is present.
set -euo pipefail

BUILD_PKGS=(cmake ninja-build ccache g++ pkg-config qt6-base-dev qt6-svg-dev qt6-declarative-dev
  qt6-image-formats-plugins qcoro-qt6-dev nlohmann-json3-dev libsqlite3-dev qtkeychain-qt6-dev
  libpoppler-qt6-dev libzip-dev libgumbo-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libvterm-dev
  libpq-dev libmariadb-dev libpcre2-dev zlib1g-dev libjs-highlight.js libbenchmark-dev fonts-dejavu-core fonts-liberation2
  qt6-l10n-tools libgl-dev)
TEST_PKGS=(xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools postgresql mariadb-server openssh-server zsh
  poppler-utils chromium openssl git x11-utils imagemagick unzip python3-docx python3-openpyxl
  php-cli phpunit python3-pytest)

missing=()
for p in "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's npm conflicts with the Node.js build some machines carry; install only when none is there.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

# The docker client for the docker tool's tests (they need no engine). Debian ships it only inside docker.io;
# a client already on PATH is kept.
if ! command -v docker >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends docker.io
fi

# The Jest and Vitest fixture projects of the test runner's tests, exactly as their lockfiles pin them;
# no package scripts run.
here=$(cd "$(dirname "$0")/.." && pwd)
for fixture in jest vitest; do
  dir="$here/tests/fixtures/tests/$fixture"
  if [ ! -x "$dir/node_modules/.bin/$fixture" ]; then
    # The registry fails a request now and then; a second and third try get past it.
    for attempt in 1 2 3; do
      (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) && break
      [ "$attempt" -lt 3 ] || exit 1
      sleep 5
    done
  fi
done
