# Shared by scripts/run and scripts/test: install what is missing, then
# configure and build into ${BUILD_DIR:-build} (build-tsan for
# VEXA_SANITIZE=thread: ThreadSanitizer objects cannot be mixed with others).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${VEXA_SANITIZE:-OFF}" = thread ]; then
  BUILD_DIR="${BUILD_DIR:-$ROOT/build-tsan}"
else
  BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
fi
JOBS="${JOBS:-$(nproc)}"

vexa_build() {
  "$ROOT/scripts/install-deps"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
    -DVEXA_SANITIZE="${VEXA_SANITIZE:-OFF}" "$@" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
}
