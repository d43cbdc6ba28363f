#!/bin/sh
# test_install.sh: `make install` with PREFIX and DESTDIR into a scratch
# root puts exactly the programs, the manual pages, the bash completion and
# the documents under DESTDIR/PREFIX; then
# `make uninstall` removes every file it put, and a file of someone else's
# in the same folders stays.
set -eu
cd "$(dirname "$0")/.."
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
make -s install PREFIX=/opt/pt DESTDIR="$stage" >/dev/null
found=$(cd "$stage" && find . -type f | sort)
expected=$(
  {
    for p in patchmake patchapply patchlist; do
      echo "./opt/pt/bin/$p"
      echo "./opt/pt/share/man/man1/$p.1.gz"
      echo "./opt/pt/share/bash-completion/completions/$p"
    done
    echo ./opt/pt/share/man/man5/patchformat.5.gz
    echo ./opt/pt/share/doc/patchtools/README.md
    echo ./opt/pt/share/doc/patchtools/LICENSE
  } | sort
)
if [ "$found" != "$expected" ]; then
  printf 'test_install.sh: make install put:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
  exit 1
fi
echo keep > "$stage/opt/pt/bin/other-program"
make -s uninstall DESTDIR="$stage" >/dev/null
left=$(cd "$stage" && find . -type f)
if [ "$left" != ./opt/pt/bin/other-program ]; then
  printf 'test_install.sh: after make uninstall:\n%s\n' "$left" >&2
  exit 1
fi
[ ! -e "$stage/opt/pt/share/doc/patchtools" ] || {
  echo "test_install.sh: make uninstall left share/doc/patchtools" >&2
  exit 1
}
echo "test_install.sh: make install and make uninstall as expected"
