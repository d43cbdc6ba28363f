#!/bin/sh
# man_page.sh gzip|text PAGE OUT: a manual page from docs/man as it ships.
#   gzip: compressed as Debian installs manual pages (gzip -9n: no name or
#         time stamp in the header, so the same page gives the same bytes);
#   text: rendered by mandoc as plain text with CR LF line ends, for the
#         Windows zip (the overstrike of bold and underline removed).
set -e
case "$1" in
  gzip)
    gzip -9n -c "$2" > "$3.tmp"
    ;;
  text)
    mandoc -T ascii -O width=78 "$2" > "$3.tmp.raw"
    sed -e 's/.\x08//g' -e 's/$/\r/' "$3.tmp.raw" > "$3.tmp"
    rm -f "$3.tmp.raw"
    ;;
  *)
    echo "usage: $0 gzip|text PAGE OUT" >&2
    exit 2
    ;;
esac
mv "$3.tmp" "$3"
