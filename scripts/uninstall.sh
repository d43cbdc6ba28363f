#!/bin/sh
# uninstall.sh MANIFEST: removes what `make install` put, as listed in the
# install_manifest.txt that `cmake --install` wrote (full paths under the
# prefix; DESTDIR, from the environment, goes before each as it did for the
# install), and then the folders of this project's own that are left empty
# (the documents' folder and the device applier's, with their subfolders).
# Files already gone are passed over; anything else beside them is left
# alone.
set -eu
manifest=$1
if [ ! -f "$manifest" ]; then
  echo "uninstall.sh: $manifest not found: nothing was installed from this build" >&2
  exit 1
fi
while IFS= read -r file || [ -n "$file" ]; do
  [ -n "$file" ] || continue
  file=${DESTDIR:-}$file
  if [ -e "$file" ] || [ -L "$file" ]; then
    rm -f -- "$file"
    echo "removed $file"
  fi
  folder=$(dirname -- "$file")
  case $folder in
    */patchtools/docs | */patchtools/device)
      rmdir -- "$folder" 2>/dev/null && echo "removed $folder/" || true
      folder=$(dirname -- "$folder")
      ;;
  esac
  if [ "$(basename -- "$folder")" = patchtools ] && [ -d "$folder" ]; then
    rmdir -- "$folder" 2>/dev/null && echo "removed $folder/" || true
  fi
done < "$manifest"
