#!/usr/bin/env bash
# Builds the Linux programs in build-pkg, installs them into a scratch folder and makes the
# Debian packages, and checks what lands where: the programs, the udev rule, the man page, and
# the package's dependency on HIDAPI's hidraw runtime. The machine's own system is not touched.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)
#   scripts/package-check.sh [BUILD]   BUILD: an existing build folder to package as it is
#                                      (the test command passes its own, to build once only)

# dpkg-dev: dpkg-shlibdeps, from which CPack takes the packages' library dependencies.
ensure_packages "${base_packages[@]}" dpkg-dev man-db
if (($#)); then
    build=$(cd "$1" && pwd)
else
    build="$root/build-pkg"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
fi
cmake --build "$build" -j"$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
rule_ok() { # the rule gives uaccess to the three product ids on hidraw nodes of vendor 04d8
    local pid
    for pid in f373 f374 f375; do
        grep -qE "^SUBSYSTEM==\"hidraw\", ATTRS\{idVendor\}==\"04d8\", ATTRS\{idProduct\}==\"$pid\", TAG\+=\"uaccess\"\$" "$1" ||
            return 1
    done
}
man_ok() { # a readable man page for flashlink(1) that tells the exit status
    zcat "$1" | grep -q '^\.TH FLASHLINK 1 .*flashlink [0-9]' &&
        MANWIDTH=80 man -l "$1" 2>/dev/null | grep -q 'EXIT STATUS'
}
sim_built() { grep -q '^UMOCKDEV_FOUND:INTERNAL=1' "$build/CMakeCache.txt"; }

echo "== cmake --install into a scratch DESTDIR, prefix /usr"
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >/dev/null
installed="$scratch/root/usr"
for program in flashlink flashlink_legacy flashlink_header flashlink_trace; do
    check "bin/$program installed, an executable" test -x "$installed/bin/$program"
done
if sim_built; then
    check "bin/flashlink_sim installed, an executable" test -x "$installed/bin/flashlink_sim"
fi
check "installed flashlink_header runs (--help)" "$installed/bin/flashlink_header" --help
check "udev rule in lib/udev/rules.d" rule_ok "$installed/lib/udev/rules.d/70-brantix-flashlink.rules"
check "man page share/man/man1/flashlink.1.gz" man_ok "$installed/share/man/man1/flashlink.1.gz"

echo "== cpack -G DEB"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/flashlink_*.deb)
contents=$(dpkg-deb -c "$deb")
fields=$(dpkg-deb -I "$deb")
check "$(basename "$deb") is named flashlink" grep -qx ' Package: flashlink' <<<"$fields"
check "depends on libhidapi-hidraw0" grep -qE '^ Depends:.*\blibhidapi-hidraw0\b' <<<"$fields"
for program in flashlink flashlink_legacy flashlink_header flashlink_trace; do
    check "holds /usr/bin/$program" grep -qE "^-rwxr-xr-x .* \./usr/bin/$program\$" <<<"$contents"
done
check "holds the udev rule" grep -qE ' \./usr/lib/udev/rules\.d/70-brantix-flashlink\.rules$' <<<"$contents"
check "holds the man page" grep -qE ' \./usr/share/man/man1/flashlink\.1\.gz$' <<<"$contents"
check "no umockdev in the device user's package" bash -c '! grep -q umockdev <<<"$1"' _ "$fields"
mkdir "$scratch/deb"
dpkg-deb -x "$deb" "$scratch/deb"
check "packaged rule is the rule" rule_ok "$scratch/deb/usr/lib/udev/rules.d/70-brantix-flashlink.rules"
check "packaged man page reads" man_ok "$scratch/deb/usr/share/man/man1/flashlink.1.gz"
if sim_built; then
    sim_deb=$(ls "$build"/flashlink-sim_*.deb)
    sim_fields=$(dpkg-deb -I "$sim_deb")
    check "$(basename "$sim_deb") holds /usr/bin/flashlink_sim" \
        grep -qE ' \./usr/bin/flashlink_sim$' <<<"$(dpkg-deb -c "$sim_deb")"
    check "flashlink-sim depends on flashlink and umockdev" \
        grep -qE '^ Depends: flashlink \(= [0-9.]+\), umockdev\b' <<<"$sim_fields"
fi

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "All package checks passed: $(ls "$build"/*.deb | xargs -n1 basename | tr '\n' ' ')"
