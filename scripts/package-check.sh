#!/usr/bin/env bash
# Checks what reaches a user's machine, without touching the machine's own system:
#   1. `cmake --install` of a build into a scratch folder: the programs, the udev rules, the man
#      pages and their other names, and each program's hardening;
#   2. the Debian source package, built with dpkg-buildpackage from a copy of the source tree in
#      a scratch folder (so nothing lands beside the repository) and checked with lintian; the
#      three packages' contents and dependencies, the hardening of the programs in them, and the
#      station's service.
# The package build leaves the tests to the suite (nocheck), which has run them already.
#   scripts/package-check.sh [BUILD]   BUILD: an existing build folder to install as it is
#                                      (the test command passes its own, to build once only)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)

# devscripts: hardening-check; blhc: the flags of every compile and link in the package build;
# dpkg-dev and debhelper: the package build; systemd: systemd-analyze for the station's service.
ensure_packages "${base_packages[@]}" dpkg-dev debhelper devscripts blhc lintian man-db systemd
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
rule_ok() { # the rule gives uaccess to the three product ids on hidraw nodes of vendor 04d8
    local pid
    for pid in f373 f374 f375; do
        grep -qE "^SUBSYSTEM==\"hidraw\", ATTRS\{idVendor\}==\"04d8\", ATTRS\{idProduct\}==\"$pid\", TAG\+=\"uaccess\"\$" "$1" ||
            return 1
    done
}
station_rule_ok() { # the station's rule gives its group the same hidraw nodes, read and write
    local pid
    for pid in f373 f374 f375; do
        grep -qE "^SUBSYSTEM==\"hidraw\", ATTRS\{idVendor\}==\"04d8\", ATTRS\{idProduct\}==\"$pid\", GROUP=\"flashlink-station\", MODE=\"0660\"\$" "$1" ||
            return 1
    done
}
man_ok() { # man_ok PAGE [TITLE]: a readable man page, flashlink(1) by default, that tells the exit status
    zcat "$1" | grep -q "^\.TH ${2:-FLASHLINK} 1 .*flashlink [0-9]" &&
        MANWIDTH=80 man -l "$1" 2>/dev/null | grep -q 'EXIT STATUS'
}
# Full RELRO with immediate binding, PIE, stack protector and a stack that is not executable.
# Fortified functions show in a program only where a covered call writes to an object whose size
# the compiler knows, which none of flashlink's does: blhc checks -D_FORTIFY_SOURCE on every
# compile line of the package build instead. Control-flow protection is compiled in but not
# checked: Debian 12's C start-up files carry no CET marking, so no program linked there is
# marked as a whole.
hardened() {
    hardening-check --quiet --nofortify --nocfprotection "$1" &&
        readelf -lW "$1" | grep -qE '^ *GNU_STACK( +[^ ]+){5} +RW +'
}
sim_built() { grep -q '^UMOCKDEV_FOUND:INTERNAL=1' "$build/CMakeCache.txt"; }
station_built() { grep -q '^FLASHLINK_BUILD_STATION:BOOL=ON' "$build/CMakeCache.txt"; }

programs=(flashlink flashlink_legacy flashlink_header flashlink_trace)
echo "== cmake --install into a scratch DESTDIR, prefix /usr"
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >/dev/null
installed="$scratch/root/usr"
installed_programs=("${programs[@]}")
sim_built && installed_programs+=(flashlink_sim)
for program in "${installed_programs[@]}"; do
    check "bin/$program installed, an executable" test -x "$installed/bin/$program"
    check "bin/$program hardened" hardened "$installed/bin/$program"
    check "man page under the name $program" man_ok "$installed/share/man/man1/$program.1.gz"
done
check "installed flashlink_header runs (--help)" "$installed/bin/flashlink_header" --help
check "udev rule in lib/udev/rules.d" rule_ok "$installed/lib/udev/rules.d/70-brantix-flashlink.rules"
if station_built; then
    check "bin/flashlink_station installed, an executable" test -x "$installed/bin/flashlink_station"
    check "bin/flashlink_station hardened" hardened "$installed/bin/flashlink_station"
    check "man page flashlink_station(1)" \
        man_ok "$installed/share/man/man1/flashlink_station.1.gz" FLASHLINK_STATION
    check "installed flashlink_station runs (--help)" "$installed/bin/flashlink_station" --help
    check "station's udev rule in lib/udev/rules.d" \
        station_rule_ok "$installed/lib/udev/rules.d/71-brantix-flashlink-station.rules"
fi

echo "== dpkg-buildpackage from a copy of the source tree"
version=$(cd "$root" && dpkg-parsechangelog -S Version)
source_copy="$scratch/package/flashlink-$version"
mkdir -p "$source_copy"
# The tree as it stands, uncommitted changes included, without build folders.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard) |
        tar -C "$root" --null --files-from=- --ignore-failed-read -cf -
else
    tar -C "$root" --exclude='./build*' --exclude=./out -cf - .
fi | tar -C "$source_copy" -xf -
export DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck
if ! (cd "$source_copy" && dpkg-checkbuilddeps) 2>/dev/null; then
    echo "Installing the build dependencies of debian/control" >&2
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    ${sudo:-} apt-get update -qq
    DEBIAN_FRONTEND=noninteractive ${sudo:-} apt-get build-dep -y -qq --no-install-recommends \
        "$source_copy" >&2
fi
log="$scratch/package/build.log"
if ! (cd "$source_copy" && dpkg-buildpackage -us -uc) >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL dpkg-buildpackage (log above)"
    exit 1
fi
echo "ok   dpkg-buildpackage -us -uc: $(cd "$scratch/package" && ls *.dsc *.deb | tr '\n' ' ')"
# Every compile with -D_FORTIFY_SOURCE=2, -fstack-protector-strong and -Werror=format-security,
# every link with -z relro and -z now.
# CMake prints its "[ N%] Building CXX object FILE" line beside each compile command, and blhc
# looks for that command in the few lines after it; with every core building, the command can come
# further away, and blhc then takes the line for a build that hides its commands. Those progress
# lines are passed over, and the build is checked to show its commands: one compile line for each
# object it built.
verbose_build() {
    local objects commands
    objects=$(grep -cE '^\[ *[0-9]+%\] Building (C|CXX) object ' "$log")
    commands=$(grep -cE '(^| )(/usr/bin/)?(c\+\+|g\+\+|gcc|cc)(-[0-9]+)? .* -c ' "$log")
    echo "$objects objects built, $commands compile commands shown"
    ((objects > 0 && commands >= objects))
}
check_shown "the package build shows every compile command" verbose_build
check_shown "blhc: every compile and link of the package build hardened" \
    blhc --all --bindnow --ignore-line '\s*\[[\d ]+%\] Building (?:C|CXX) object .+' "$log"

echo "== lintian"
changes=$(ls "$scratch"/package/flashlink_"$version"_*.changes)
check_shown "lintian: no error or warning" lintian --fail-on error,warning --info "$changes"

echo "== the packages"
deb=$(ls "$scratch"/package/flashlink_"$version"_*.deb)
contents=$(dpkg-deb -c "$deb")
fields=$(dpkg-deb -I "$deb")
check "flashlink depends on libhidapi-hidraw0" grep -qE '^ Depends:.*\blibhidapi-hidraw0\b' <<<"$fields"
check "no umockdev in the device user's package" bash -c '! grep -q umockdev <<<"$1"' _ "$fields"
check "flashlink triggers udev on install" grep -q 'udevadm trigger --subsystem-match=hidraw' \
    <<<"$(dpkg-deb -I "$deb" postinst)"
mkdir "$scratch/deb"
dpkg-deb -x "$deb" "$scratch/deb"
for program in "${programs[@]}"; do
    check "flashlink holds /usr/bin/$program" grep -qE "^-rwxr-xr-x .* \./usr/bin/$program\$" <<<"$contents"
    check "packaged $program hardened" hardened "$scratch/deb/usr/bin/$program"
    check "packaged man page under the name $program" man_ok "$scratch/deb/usr/share/man/man1/$program.1.gz"
done
check "packaged rule is the rule" rule_ok "$scratch/deb/usr/lib/udev/rules.d/70-brantix-flashlink.rules"
check "package version $version is the programs' version" \
    bash -c 'zcat "$1" | grep -q "^\.TH .*\"flashlink $2\""' _ "$scratch/deb/usr/share/man/man1/flashlink.1.gz" "$version"
copyright_ok() { # the flashlink authors hold the copyright and have granted no licence yet
    grep -qx 'Copyright: [0-9, -]* the flashlink authors' "$1" &&
        grep -qx ' No licence has been granted for this software yet. Until the copyright' "$1"
}
check "copyright file of flashlink" copyright_ok "$scratch/deb/usr/share/doc/flashlink/copyright"

sim_deb=$(ls "$scratch"/package/flashlink-sim_"$version"_*.deb)
sim_fields=$(dpkg-deb -I "$sim_deb")
check "flashlink-sim holds /usr/bin/flashlink_sim" \
    grep -qE '^-rwxr-xr-x .* \./usr/bin/flashlink_sim$' <<<"$(dpkg-deb -c "$sim_deb")"
check "flashlink-sim depends on flashlink of its version, umockdev and its library" \
    grep -qE "^ Depends: flashlink \(= $version\), umockdev, .*\blibumockdev0\b" <<<"$sim_fields"
dpkg-deb -x "$sim_deb" "$scratch/deb"
check "packaged flashlink_sim hardened" hardened "$scratch/deb/usr/bin/flashlink_sim"
check "packaged man page under the name flashlink_sim" man_ok "$scratch/deb/usr/share/man/man1/flashlink_sim.1.gz"
check "copyright file of flashlink-sim" copyright_ok "$scratch/deb/usr/share/doc/flashlink-sim/copyright"

station_deb=$(ls "$scratch"/package/flashlink-station_"$version"_*.deb)
station_fields=$(dpkg-deb -I "$station_deb")
station_contents=$(dpkg-deb -c "$station_deb")
check "flashlink-station holds /usr/bin/flashlink_station" \
    grep -qE '^-rwxr-xr-x .* \./usr/bin/flashlink_station$' <<<"$station_contents"
check "flashlink-station depends on flashlink of its version and adduser" \
    grep -qE "^ Depends: flashlink \(= $version\), adduser, " <<<"$station_fields"
for library in libevent-core-2.1-7 libevent-extra-2.1-7 libevent-openssl-2.1-7 \
    libevent-pthreads-2.1-7 libpq5 libsqlite3-0 libssl3; do
    check "flashlink-station depends on $library" grep -qE "^ Depends:.*\b$library\b" <<<"$station_fields"
done
check "flashlink-station holds its service" \
    grep -qE '^-rw-r--r-- .* \./(usr/)?lib/systemd/system/flashlink-station\.service$' <<<"$station_contents"
dpkg-deb -x "$station_deb" "$scratch/deb"
check "packaged flashlink_station hardened" hardened "$scratch/deb/usr/bin/flashlink_station"
check "packaged flashlink_station runs (--help)" "$scratch/deb/usr/bin/flashlink_station" --help
check "packaged man page flashlink_station(1)" \
    man_ok "$scratch/deb/usr/share/man/man1/flashlink_station.1.gz" FLASHLINK_STATION
check "packaged station rule is the rule" \
    station_rule_ok "$scratch/deb/usr/lib/udev/rules.d/71-brantix-flashlink-station.rules"
# dh_installsystemd puts services in /lib/systemd/system up to Debian 12, in /usr/lib later.
service="$scratch/deb/lib/systemd/system/flashlink-station.service"
[ -e "$service" ] || service="$scratch/deb/usr/lib/systemd/system/flashlink-station.service"
service_ok() { # the station as its own user, in its state folder, on the default (loopback) address
    grep -qx 'ExecStart=/usr/bin/flashlink_station --data /var/lib/flashlink-station' "$1" &&
        grep -qx 'User=flashlink-station' "$1" && grep -qx 'StateDirectory=flashlink-station' "$1" &&
        grep -qx 'KillMode=mixed' "$1" && ! grep -q -- '--listen' "$1"
}
check "the service runs the station as flashlink-station on loopback" service_ok "$service"
# systemd's own reading of the unit, as it would load it: a key it does not know or a value it
# can't take is only a warning to it, so anything it says fails the check. It also wants the
# program of ExecStart= and the man page of Documentation=: the unit is read with the packaged
# program's path, and the packaged man pages on MANPATH. No running systemd is needed.
unit_verified() {
    local unit="$scratch/verify/flashlink-station.service" said
    mkdir -p "$scratch/verify"
    sed "s|=/usr/bin/flashlink_station |=$scratch/deb/usr/bin/flashlink_station |" "$1" >"$unit"
    if ! said=$(MANPATH="$scratch/deb/usr/share/man" systemd-analyze verify "$unit" 2>&1); then
        printf '%s\n' "$said"
        return 1
    fi
    [ -z "$said" ] || printf '%s\n' "$said"
    grep -q "^ExecStart=$scratch/deb/" "$unit" && [ -z "$said" ]
}
check_shown "the service as systemd-analyze verify reads it: nothing to say" unit_verified "$service"
# systemd's own measure of what the service may reach; 2.3 as the unit stands.
check "the service's exposure (systemd-analyze security) at most 3.0" \
    systemd-analyze security --offline=yes --threshold=30 "$service"
user_first() { # the postinst makes the user, then the systemd snippet starts the service
    local postinst
    postinst=$(dpkg-deb -I "$station_deb" postinst)
    grep -q 'adduser --system --group' <<<"$postinst" &&
        grep -q 'udevadm trigger --subsystem-match=hidraw' <<<"$postinst" &&
        (($(grep -n 'adduser --system' <<<"$postinst" | head -n 1 | cut -d: -f1) <
          $(grep -n 'deb-systemd-invoke' <<<"$postinst" | head -n 1 | cut -d: -f1)))
}
check "flashlink-station's postinst makes its user before starting the service" user_first
check "copyright file of flashlink-station" \
    copyright_ok "$scratch/deb/usr/share/doc/flashlink-station/copyright"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "All package checks passed: $(cd "$scratch/package" && ls *.deb | tr '\n' ' ')"
