#!/usr/bin/env bash
# Page figures (bundle size, Settings search, Deploy Log replace) on the pages of a build
# folder; falls back to web/dist, building it when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
pages="$build/src/core/assets/dist"
if [ ! -f "$pages/index.html" ]; then
  pages=web/dist
  [ -f "$pages/index.html" ] || npm --prefix web run --silent build >/dev/null
fi
exec node bench/pages.mjs "$pages"
