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

# What building the programs on Linux needs: flashlink, its tools, the simulated device (umockdev)
# and the station (its HTTP server (libevent) and its webhooks' HTTP client (cpp-httplib), JSON,
# the record's database clients, SHA-256 and TLS, password hashes and the sign-in's secrets, the
# labels' QR codes, drawing and the font they are set in).
build_packages=(build-essential cmake pkg-config libhidapi-dev umockdev libumockdev-dev
                libglib2.0-dev libevent-dev libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev
                libpq-dev libssl-dev libsodium-dev libqrencode-dev libcairo2-dev libfontconfig-dev
                fonts-dejavu-core)
# What the tests add: GoogleTest, Python for the front-end kit's tests, a PostgreSQL server the
# record's tests start, a QR code scanner and an SVG rasteriser for the labels, a real browser
# for the station's page, and Google Benchmark for the benchmarks built beside the tests.
test_packages=(python3 googletest libgtest-dev postgresql zbar-tools librsvg2-bin chromium
               chromium-driver python3-selenium libbenchmark-dev)
# Both: what building and testing on Linux needs.
base_packages=("${build_packages[@]}" "${test_packages[@]}")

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
