#!/usr/bin/env bash
# Installs the Debian package as a user would on a clean Debian 12, in a throw-away root, and
# removes it again (`make package-test`):
#
#   tests/package/install_test.sh quaylight_<version>_amd64.deb
#
# mmdebstrap builds a minimal Debian 12 root from this machine's Debian apt sources, in its own
# user and mount namespaces (unshare mode): the required packages and systemd as init, as every
# Debian 12 system has them, and what the test itself needs: Xvfb, a D-Bus daemon and Python's
# D-Bus bindings for the tray host. Its customize hook runs in_root.py
# inside that root (see there: apt install, options, tray menu and Settings, purge, compare).
# The root is never written to disk as a file system or archive (target /dev/null), and
# nothing is installed into this machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
e2e="$here/../e2e"
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 quaylight_<version>_amd64.deb" >&2; exit 2; }
deb=$(realpath "$1")
command -v mmdebstrap >/dev/null || { echo "install test: mmdebstrap is missing (scripts/install-deps --package)" >&2; exit 1; }

# The machine's apt sources that serve Debian itself; a third-party source's keyring lives
# outside the new root. QUAYLIGHT_PACKAGE_TEST_SOURCES names other files.
sources=()
if [ -n "${QUAYLIGHT_PACKAGE_TEST_SOURCES:-}" ]; then
  read -r -a sources <<< "$QUAYLIGHT_PACKAGE_TEST_SOURCES"
else
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -Eq '^[^#]*(deb\.debian\.org|security\.debian\.org|/debian(-security)?/?( |$))' "$f" &&
      sources+=("$f")
  done
fi
[ ${#sources[@]} -gt 0 ] || { echo "install test: no Debian apt source found in /etc/apt" >&2; exit 1; }

started=$(date +%s)
dir=/srv/quaylight-package-test
status=0
mmdebstrap --variant=minbase --mode=unshare --quiet \
  --include=systemd-sysv,dbus-daemon,xvfb,x11-utils,python3,python3-dbus,python3-gi,gir1.2-glib-2.0 \
  --customize-hook="mkdir -p \"\$1$dir\"" \
  --customize-hook="copy-in '$deb' '$here/in_root.py' '$e2e/harness.py' '$e2e/fake_watcher.py' $dir" \
  --customize-hook="chroot \"\$1\" /usr/bin/python3 $dir/in_root.py $dir/$(basename "$deb")" \
  bookworm /dev/null "${sources[@]}" || status=$?
elapsed=$(( $(date +%s) - started ))
if [ $status -eq 0 ]; then
  echo "install test: passed in ${elapsed} s"
else
  echo "install test: FAILED (status $status) after ${elapsed} s" >&2
fi
exit $status
