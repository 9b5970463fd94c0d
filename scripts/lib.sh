# Shared helpers for the scripts in this folder; sourced, not run.

# Installs the Debian packages that are not installed yet (the machines run as root).
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# What building and testing on Linux needs.
base_packages=(build-essential cmake pkg-config python3 libhidapi-dev googletest libgtest-dev
               umockdev libumockdev-dev libglib2.0-dev
               # the station: its HTTP server, JSON, the record's databases, SHA-256 and TLS,
               # password hashes and the sign-in's secrets
               libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libpq-dev libssl-dev postgresql
               libsodium-dev
               # the station's labels: QR codes, drawing, the font they are set in; and their
               # tests: a QR code scanner and an SVG rasteriser
               libqrencode-dev libcairo2-dev libfontconfig-dev fonts-dejavu-core
               zbar-tools librsvg2-bin
               # the station's page, tested in a real browser
               chromium chromium-driver python3-selenium)

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# The checks of the package and release scripts: "ok   WHAT" or "FAIL WHAT", counting failures in
# the caller's `failures`.
check() { # check DESCRIPTION COMMAND...: the command's output is not shown
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
check_shown() { # check_shown DESCRIPTION COMMAND...: as check, with the command's output shown
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what (the lines above say why)"
        failures=$((failures + 1))
    fi
}
