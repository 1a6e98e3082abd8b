#!/usr/bin/env bash
# Makes every package of velmor into build/packages/ and checks each as a user gets it:
#   libvelmor0_<version>-1_<arch>.deb, libvelmor-dev_<version>-1_<arch>.deb  (Linux, /usr)
#   velmor-<version>-win32.zip                                             (the Windows SDK)
# Each comes from a release build of its own in build/package/, without tests or benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" || exit 1

config=Release
version=$(sed -n 's/^project(velmor VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
out="$root/build/packages"
export VELMOR_WINEPREFIX="${VELMOR_WINEPREFIX:-$root/build/windows/wineprefix}"
# The packages always carry the reference made from the header.
common=(-G Ninja -DCMAKE_BUILD_TYPE=$config -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCH=OFF
  -DVELMOR_BUILD_DOCS=ON)

# build NAME CMAKE-ARGS...: configures and builds build/package/NAME, quietly unless it fails.
build() {
  local name=$1; shift
  local dir="$root/build/package/$name"
  echo "=== package: $name build"
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" "${common[@]}" "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
}
# Installed in /usr, the Linux build takes Debian's library directory (lib/<multiarch>).
build linux -DCMAKE_INSTALL_PREFIX=/usr
build windows -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake"

# The checks run Windows programs under Wine. Wine makes its prefix on the first run, which
# takes seconds and prints its own lines: make it here, once, so that from a clean checkout
# the checks start with a prefix as they do after the Windows test leg.
echo "=== package: Wine prefix $VELMOR_WINEPREFIX"
"$root/cmake/wine-run.sh" wineboot --init >"$root/build/package/wineprefix.log" 2>&1 ||
  { cat "$root/build/package/wineprefix.log"; echo "package: Wine cannot make its prefix"; exit 1; }

rm -rf "$out"
mkdir -p "$out"
for name in linux windows; do
  echo "=== package: $name packages"
  log="$root/build/package/$name-packages.log"
  "$root/tests/package/make_packages.sh" "$root/build/package/$name" "$root/build/package/$name-out" >"$log" 2>&1 ||
    { cat "$log"; echo "package: making the $name packages failed"; exit 1; }
  cp "$root/build/package/$name-out"/* "$out/"
done

echo "=== package: checks"
"$root/tests/package/check_packages.sh" deb "$root/build/package/linux-out" "$root" \
  --version="$version" --config=$config --cxx=c++ --reference >"$root/build/package/check-deb.log" 2>&1 ||
  { cat "$root/build/package/check-deb.log"; echo "package: the Debian packages failed their checks"; exit 1; }
"$root/tests/package/check_packages.sh" zip "$root/build/package/windows-out" "$root" \
  --version="$version" --config=$config --cxx=i686-w64-mingw32-g++ \
  --objdump=i686-w64-mingw32-objdump --toolchain="$root/cmake/i686-w64-mingw32.cmake" \
  --emulator="$root/cmake/wine-run.sh" --reference >"$root/build/package/check-zip.log" 2>&1 ||
  { cat "$root/build/package/check-zip.log"; echo "package: the Windows SDK failed its checks"; exit 1; }
"$root/tests/msvc/build_and_run.sh" "$out/velmor-$version-win32.zip" \
  --emulator="$root/cmake/wine-run.sh" >"$root/build/package/check-msvc.log" 2>&1 ||
  { cat "$root/build/package/check-msvc.log"; echo "package: the MSVC-built program failed against the SDK"; exit 1; }

echo "packages, checked (logs in build/package/):"
(cd "$out" && ls -1 | sed 's/^/  build\/packages\//')
