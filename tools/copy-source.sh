#!/usr/bin/env bash
# Copies the package source as it is in the working tree (tracked and new
# files, none that git ignores, so no object files) to a fresh directory, for
# builds with other flags.
set -euo pipefail
dest=$1
cd "$(dirname "$0")/.."
rm -rf "$dest"
mkdir -p "$dest"
git ls-files -co --exclude-standard -z | xargs -0 -I{} sh -c '[ -f "{}" ] && echo "{}"' \
  | tar -cf - -T - | tar -xf - -C "$dest"
