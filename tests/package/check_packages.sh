#!/usr/bin/env bash
# Checks the packages CPack made, as a user gets them:
#   zip: velmor-<version>-win32.zip, the Windows SDK. Its files; its velmor.dll's exports
#        at their ordinals and its imports against tests/exports/allowed_imports.txt, with the
#        oldest Windows that both READMEs state; then the unpacked SDK as MinGW programs
#        consume it (check_install.sh: CMake with CMAKE_PREFIX_PATH, the README's pkg-config
#        line), run under the emulator.
#   deb: libvelmor<major>_<version>-1_<arch>.deb and libvelmor-dev_<version>-1_<arch>.deb.
#        Their names, control fields and dependencies, which files each holds, the library's
#        soname; then both unpacked into a clean root, the command run from there, and the
#        root consumed as an installed system is (check_install.sh with --sysroot).
#
# check_packages.sh zip|deb PACKAGE_DIR SOURCE_DIR [options]
#   --version=V        the project version (required)
#   --config=C         the configuration the packages were built in
#   --cmake=PATH       the cmake to use (default: cmake)
#   --generator=G      the generator for the consumer projects (default: Ninja)
#   --cxx=CXX          the compiler of the consumers (zip: the MinGW one)
#   --objdump=PATH     zip: an objdump that reads PE files
#   --toolchain=FILE   zip: the toolchain file for the MinGW consumers
#   --emulator=CMD     zip: runs Windows programs (the Wine wrapper)
#   --reference        the packages carry the reference made from the header (the SDK at its
#                      top, libvelmor-dev below its documentation directory)
set -euo pipefail

fail() { echo "check_packages: FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ $# -ge 3 ] || fail "usage: $0 zip|deb PACKAGE_DIR SOURCE_DIR [options]"
kind=$1 package_dir=$(cd "$2" && pwd) source_dir=$(cd "$3" && pwd)
shift 3
version="" config="" cmake=cmake generator=Ninja cxx="" objdump="" toolchain="" emulator=""
reference=false
for option in "$@"; do
  value=${option#*=}
  case $option in
    --version=*) version=$value ;;
    --config=*) config=$value ;;
    --cmake=*) cmake=$value ;;
    --generator=*) generator=$value ;;
    --cxx=*) cxx=$value ;;
    --objdump=*) objdump=$value ;;
    --toolchain=*) toolchain=$value ;;
    --emulator=*) emulator=$value ;;
    --reference) reference=true ;;
    *) fail "unknown option $option" ;;
  esac
done
[ -n "$version" ] || fail "--version is required"
major=${version%%.*}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

# only_packages PATTERN EXPECTED...: the package directory holds exactly these packages.
only_packages() {
  local pattern=$1; shift
  local found wanted
  found=$(cd "$package_dir" && find . -maxdepth 1 -name "$pattern" | sed 's|^\./||' | sort)
  wanted=$(printf '%s\n' "$@" | sort)
  [ "$found" = "$wanted" ] || fail "packages in $package_dir: '$(echo $found)', expected '$(echo $wanted)'"
}

install_check_args=("$source_dir" "$cxx" "$generator" --version="$version" --cmake="$cmake")
[ -n "$config" ] && install_check_args+=(--config="$config")
$reference && install_check_args+=(--reference)

check_zip() {
  [ -n "$objdump" ] || fail "--objdump is required for the zip"
  local name="velmor-$version-win32"
  step "the Windows SDK: $name.zip"
  only_packages '*.zip' "$name.zip"
  (cd "$work" && "$cmake" -E tar xf "$package_dir/$name.zip") || fail "unpacking $name.zip"
  [ "$(cd "$work" && ls)" = "$name" ] || fail "the zip does not hold one folder $name: $(ls "$work")"
  local sdk="$work/$name"

  step "velmor.dll: exports, imports, the oldest Windows"
  bash "$source_dir/tests/exports/check_exports.sh" "$objdump" "$sdk/bin/velmor.dll" \
    "$sdk/README-windows.txt" "$sdk/README.md" || fail "velmor.dll's exports or imports"
  grep -q $'\r$' "$sdk/README-windows.txt" || fail "README-windows.txt has no Windows line ends"

  step "the unpacked SDK, consumed by MinGW programs under the SDK's own toolchain file"
  local sdk_toolchain="$sdk/lib/cmake/velmor/i686-w64-mingw32.cmake"
  [ -f "$sdk_toolchain" ] || fail "the SDK lacks lib/cmake/velmor/i686-w64-mingw32.cmake"
  if [ -n "$toolchain" ]; then
    cmp -s "$toolchain" "$sdk_toolchain" || fail "the SDK's toolchain file differs from $toolchain"
  fi
  local args=("${install_check_args[@]}" --installed="$sdk" --windows
    --import-library=libvelmor.dll.a --msvc-import-library
    "--link-flags=-static-libgcc -static-libstdc++" --toolchain="$sdk_toolchain")
  [ -n "$emulator" ] && args+=(--emulator="$emulator")
  bash "$source_dir/tests/package/check_install.sh" "" "${args[@]}" || fail "the SDK as installed"
}

# field DEB NAME: one control field of a package.
field() { dpkg-deb -f "$1" "$2"; }

check_deb() {
  command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing (Debian package dpkg)"
  local arch runtime_name runtime dev
  arch=$(dpkg --print-architecture)
  runtime_name="libvelmor$major"
  runtime="${runtime_name}_$version-1_$arch.deb"
  dev="libvelmor-dev_$version-1_$arch.deb"
  step "the Debian packages: $runtime, $dev"
  only_packages '*.deb' "$runtime" "$dev"
  runtime="$package_dir/$runtime" dev="$package_dir/$dev"

  step "control fields and dependencies"
  [ "$(field "$runtime" Package)" = "$runtime_name" ] || fail "$runtime is not package $runtime_name"
  [ "$(field "$dev" Package)" = libvelmor-dev ] || fail "$dev is not package libvelmor-dev"
  for package in "$runtime" "$dev"; do
    [ "$(field "$package" Version)" = "$version-1" ] || fail "$package has version $(field "$package" Version)"
    [ "$(field "$package" Architecture)" = "$arch" ] || fail "$package is not for $arch"
  done
  [ "$(field "$runtime" Section)" = libs ] || fail "the runtime package is not in section libs"
  [ "$(field "$dev" Section)" = libdevel ] || fail "the -dev package is not in section libdevel"
  [ "$(field "$dev" Depends)" = "$runtime_name (= $version-1)" ] ||
    fail "libvelmor-dev depends on '$(field "$dev" Depends)', not exactly its own $runtime_name"
  local depends
  depends=$(field "$runtime" Depends)
  for needed in libc6 libstdc++6 libgcc-s1; do
    case ", $depends" in
      *", $needed (>= "*) ;;
      *) fail "$runtime_name does not depend on $needed: '$depends'" ;;
    esac
  done
  mkdir "$work/control"
  dpkg-deb -e "$runtime" "$work/control"
  [ "$(cat "$work/control/shlibs")" = "libvelmor $major $runtime_name (>= $version-1)" ] ||
    fail "the shlibs file says '$(cat "$work/control/shlibs" 2>/dev/null)'"
  grep -qx 'activate-noawait ldconfig' "$work/control/triggers" ||
    fail "$runtime_name does not run ldconfig when installed"
  # Whether the system's packages satisfy both, as apt would install them (a simulation).
  if command -v apt-get >/dev/null; then
    apt-get install --simulate -q -o Debug::NoLocking=1 "$runtime" "$dev" >"$work/apt.log" 2>&1 ||
      { cat "$work/apt.log"; fail "apt cannot install the two packages on this system"; }
  fi

  step "which package holds what"
  local runtime_files dev_files
  runtime_files=$(dpkg-deb -c "$runtime" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort)
  dev_files=$(dpkg-deb -c "$dev" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort)
  local both
  both=$(comm -12 <(echo "$runtime_files") <(echo "$dev_files"))
  [ -z "$both" ] || fail "files in both packages: $both"
  local library
  library=$(grep -E "^usr/lib/(.*/)?libvelmor\.so\.$version$" <<<"$runtime_files") ||
    fail "$runtime_name holds no libvelmor.so.$version"
  local libdir=${library%/libvelmor.so.$version}
  libdir=${libdir#usr/}
  for file in "usr/$libdir/libvelmor.so.$major" usr/bin/velmor usr/share/man/man1/velmor.1; do
    grep -qx "$file" <<<"$runtime_files" || fail "$runtime_name does not hold $file"
  done
  for file in usr/include/velmor.h "usr/$libdir/libvelmor.so" \
      "usr/$libdir/pkgconfig/velmor.pc" "usr/$libdir/cmake/velmor/velmorConfig.cmake"; do
    grep -qx "$file" <<<"$dev_files" || fail "libvelmor-dev does not hold $file"
  done
  if $reference; then
    grep -qx usr/share/doc/velmor/reference/index.html <<<"$dev_files" ||
      fail "libvelmor-dev does not hold the reference (usr/share/doc/velmor/reference/index.html)"
  fi

  step "install both into a clean root"
  local root="$work/root"
  mkdir "$root"
  dpkg-deb -x "$runtime" "$root"
  dpkg-deb -x "$dev" "$root"
  local soname
  soname=$(readelf -d "$root/usr/$libdir/libvelmor.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "libvelmor.so.$major" ] || fail "the library's soname is '$soname', not libvelmor.so.$major"
  # The command finds the library of the root it was unpacked into (its run path is relative).
  local dependencies
  dependencies=$(ldd "$root/usr/bin/velmor") || fail "ldd velmor"
  local loaded
  loaded=$(sed -n "s/^[[:space:]]*libvelmor\.so\.$major => \(.*\) (0x.*/\1/p" <<<"$dependencies")
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$root/usr/$libdir/libvelmor.so.$major")" ] ||
    fail "the installed velmor command does not load the installed library: $dependencies"
  "$root/usr/bin/velmor" --help >"$work/help.txt" || fail "velmor --help from the installed package"
  grep -q velmor "$work/help.txt" || fail "velmor --help printed no help"

  step "the root, consumed as an installed system"
  bash "$source_dir/tests/package/check_install.sh" "" "${install_check_args[@]}" \
    --installed="$root/usr" --sysroot="$root" --libdir="$libdir" --docdir=share/doc/velmor ||
    fail "the installed packages"
}

case $kind in
  zip) check_zip ;;
  deb) check_deb ;;
  *) fail "unknown kind $kind (zip or deb)" ;;
esac
step "the packages are as they must be"
