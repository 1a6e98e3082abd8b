#!/usr/bin/env bash
# Installs a velmor build tree into a fresh temporary prefix (or takes a tree a package was
# unpacked into) and checks it the way users consume it: the installed files themselves, a
# CMake project outside velmor that uses find_package(velmor CONFIG) with CMAKE_PREFIX_PATH and
# velmor::velmor, and the README's pkg-config command line, run as written there with only
# the prefix replaced. Both consumer programs are built from consumer/main.cpp and run; they
# talk only to 127.0.0.1. Every temporary directory is removed at the end.
#
# check_install.sh BUILD_DIR SOURCE_DIR CXX GENERATOR [options]
#   --version=V         the project version (required)
#   --config=C          the build's configuration (empty for none)
#   --cmake=PATH        the cmake to use (default: cmake)
#   --bindir=D --libdir=D --includedir=D --mandir=D --cmakedir=D --pkgconfigdir=D --docdir=D
#                       the install directories, relative to the prefix
#   --installed=DIR     check DIR, an install already made (an unpacked package), instead of
#                       installing BUILD_DIR (which may then be empty)
#   --sysroot=ROOT      with --installed: DIR lies inside ROOT, the package files name it
#                       without ROOT (a Debian package unpacked into ROOT)
#   --cxx-flags=F       compile and link flags the consumers need (e.g. sanitizers)
#   --link-flags=F      link-only flags the consumers need
#   --windows           the build is the Windows (MinGW) one
#   --import-library=N  Windows: the import library's file name
#   --msvc-import-library  Windows: lib/velmor.lib, for Microsoft's linker, is installed too
#   --reference         the reference made from the header is installed too (Linux: below
#                       the documentation directory; Windows: at the top), and names every export
#   --toolchain=FILE    Windows: the toolchain file, to cross-build the consumers
#   --emulator=CMD      Windows: runs the consumer programs (e.g. the Wine wrapper)
set -euo pipefail

fail() { echo "check_install: FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ $# -ge 4 ] || fail "usage: $0 BUILD_DIR SOURCE_DIR CXX GENERATOR [options]"
build_dir=$1 source_dir=$2 cxx=$3 generator=$4
shift 4

version="" config="" cmake=cmake cxx_flags="" link_flags="" windows=false
bindir=bin libdir=lib includedir=include mandir=share/man cmakedir="" pkgconfigdir=""
import_library="" toolchain="" emulator="" docdir=share/doc/velmor installed="" sysroot=""
msvc_import_library=false reference=false
for option in "$@"; do
  value=${option#*=}
  case $option in
    --version=*) version=$value ;;
    --config=*) config=$value ;;
    --cmake=*) cmake=$value ;;
    --bindir=*) bindir=$value ;;
    --libdir=*) libdir=$value ;;
    --mandir=*) mandir=$value ;;
    --includedir=*) includedir=$value ;;
    --cmakedir=*) cmakedir=$value ;;
    --pkgconfigdir=*) pkgconfigdir=$value ;;
    --docdir=*) docdir=$value ;;
    --installed=*) installed=$value ;;
    --sysroot=*) sysroot=$value ;;
    --msvc-import-library) msvc_import_library=true ;;
    --reference) reference=true ;;
    --cxx-flags=*) cxx_flags=$value ;;
    --link-flags=*) link_flags=$value ;;
    --import-library=*) import_library=$value ;;
    --toolchain=*) toolchain=$value ;;
    --emulator=*) emulator=$value ;;
    --windows) windows=true ;;
    *) fail "unknown option $option" ;;
  esac
done
[ -n "$version" ] || fail "--version is required"
: "${cmakedir:=$libdir/cmake/velmor}" "${pkgconfigdir:=$libdir/pkgconfig}"
for dir in "$bindir" "$libdir" "$includedir" "$mandir" "$cmakedir" "$pkgconfigdir" "$docdir"; do
  case $dir in /*) fail "install directory $dir is absolute: it cannot go into a temporary prefix" ;; esac
done
major=${version%%.*}
consumer_source="$source_dir/tests/package/consumer"
[ -f "$consumer_source/main.cpp" ] || fail "no consumer sources in $consumer_source"

work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "$installed" ]; then
  prefix=$(cd "$installed" && pwd)
  step "the install in $prefix"
else
  prefix="$work/prefix"
  step "install $build_dir into $prefix"
  install_args=(--install "$build_dir" --prefix "$prefix")
  [ -n "$config" ] && install_args+=(--config "$config")
  "$cmake" "${install_args[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
fi

# --- The installed files --------------------------------------------------------------------
step "installed files"
config_suffix=noconfig
[ -n "$config" ] && config_suffix=$(tr '[:upper:]' '[:lower:]' <<<"$config")
expected=(
  "$includedir/velmor.h"
  "$cmakedir/velmorConfig.cmake"
  "$cmakedir/velmorConfigVersion.cmake"
  "$cmakedir/velmorTargets.cmake"
  "$cmakedir/velmorTargets-$config_suffix.cmake"
  "$pkgconfigdir/velmor.pc"
  "$mandir/man1/velmor.1")
if $windows; then
  [ -n "$import_library" ] || fail "--import-library is required for Windows"
  expected+=("$bindir/velmor.dll" "$libdir/$import_library" README.md README-windows.txt
    "$cmakedir/i686-w64-mingw32.cmake")
  $msvc_import_library && expected+=("$libdir/velmor.lib")
else
  expected+=("$libdir/libvelmor.so" "$libdir/libvelmor.so.$major" "$libdir/libvelmor.so.$version"
    "$docdir/README.md")
fi
if $windows; then referencedir=reference; else referencedir="$docdir/reference"; fi
$reference && expected+=("$referencedir/index.html" "$referencedir/velmor_8h.html")
for file in "${expected[@]}"; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
if $reference; then
  for name in IP_OPEN IP_CLOSE resolve_addr OpenConnection CloseConnection BeginService FinishService; do
    grep -q "$name" "$prefix/$referencedir/velmor_8h.html" || fail "the installed reference does not document $name"
  done
fi
# Programs may go to bin/, the reference's pages below its folder; everything else installed
# must be exactly the library's package.
outside_bindir() { grep -v -e "^$bindir/" -e "^$referencedir/" || true; }
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | outside_bindir | sort)
wanted=$(printf '%s\n' "${expected[@]}" | outside_bindir | sort)
if [ "$actual" != "$wanted" ]; then
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
  fail "the installed files outside $bindir/ differ from the package (< expected, > installed)"
fi
leaked=$(cd "$prefix" && find . \( -name '*velmor_objects*' -o -name '*velmor_internal*' \
  -o -name '*gtest*' -o -name '*gmock*' -o -name '*.o' -o -name '*.obj' \) -print)
[ -z "$leaked" ] || fail "internal files installed: $leaked"
if $windows; then
  # velmor.dll needs no MinGW runtime DLL, so none may be installed next to it.
  other_dlls=$(cd "$prefix/$bindir" && find . -iname '*.dll' ! -name velmor.dll -print)
  [ -z "$other_dlls" ] || fail "DLLs besides velmor.dll installed: $other_dlls"
else
  [ "$(readlink "$prefix/$libdir/libvelmor.so")" = "libvelmor.so.$major" ] ||
    fail "libvelmor.so does not link to libvelmor.so.$major"
  [ "$(readlink "$prefix/$libdir/libvelmor.so.$major")" = "libvelmor.so.$version" ] ||
    fail "libvelmor.so.$major does not link to libvelmor.so.$version"
  [ ! -L "$prefix/$libdir/libvelmor.so.$version" ] || fail "libvelmor.so.$version is a link, not the library"
  dynamic=$(readelf -d "$prefix/$libdir/libvelmor.so.$version")
  grep -q "Library soname: \[libvelmor.so.$major\]" <<<"$dynamic" ||
    fail "the soname of libvelmor.so.$version is not libvelmor.so.$major"
  if grep -E 'R(UN)?PATH' <<<"$dynamic" | grep -F "$build_dir" >/dev/null; then
    fail "the installed library keeps a run path into the build tree"
  fi
fi

step "package files"
grep -lE 'velmor_objects|velmor_internal' "$prefix/$cmakedir"/*.cmake "$prefix/$pkgconfigdir/velmor.pc" &&
  fail "the package files name an internal target"
# The installed package must refer to its own prefix only, never to the trees it came from.
for tree in "$build_dir" "$source_dir"; do
  case $prefix in "$tree"/*) continue ;; esac
  grep -lF "$tree/" "$prefix/$cmakedir"/*.cmake "$prefix/$pkgconfigdir/velmor.pc" &&
    fail "the package files refer to $tree"
done
targets_config="$prefix/$cmakedir/velmorTargets-$config_suffix.cmake"
if $windows; then
  grep -qE "IMPORTED_IMPLIB_[A-Z]+ \"\\\$\{_IMPORT_PREFIX\}/$libdir/$import_library\"" "$targets_config" ||
    fail "velmor::velmor does not import $libdir/$import_library"
  grep -qE "IMPORTED_LOCATION_[A-Z]+ \"\\\$\{_IMPORT_PREFIX\}/$bindir/velmor.dll\"" "$targets_config" ||
    fail "velmor::velmor does not locate $bindir/velmor.dll"
fi

step "pkg-config"
command -v pkg-config >/dev/null || fail "pkg-config is not installed (Debian package pkg-config)"
if [ -n "$sysroot" ]; then
  # As on the system the package is installed on: pkg-config's own search path, in the root.
  export PKG_CONFIG_SYSROOT_DIR="$sysroot"
  export PKG_CONFIG_LIBDIR="$prefix/$pkgconfigdir"
  unset PKG_CONFIG_PATH
else
  export PKG_CONFIG_PATH="$prefix/$pkgconfigdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
fi
# The words of a flag list, with the paths in -I and -L made plain (a Windows velmor.pc finds
# its prefix from its own folder, "${pcfiledir}/../..").
words() {
  local list word out=()
  read -r -a list <<<"$*"
  for word in "${list[@]}"; do
    case $word in
      -I/* | -L/*) out+=("${word:0:2}$(realpath -ms "${word:2}")") ;;
      *) out+=("$word") ;;
    esac
  done
  echo "${out[*]}"
}
[ "$(realpath -ms "$(pkg-config --variable=prefix velmor)")" = "$prefix" ] ||
  fail "velmor.pc has prefix '$(pkg-config --variable=prefix velmor)', not the install prefix"
[ "$(pkg-config --modversion velmor)" = "$version" ] ||
  fail "pkg-config reports version '$(pkg-config --modversion velmor)', not $version"
[ "$(words "$(pkg-config --cflags velmor)")" = "-I$prefix/$includedir" ] ||
  fail "pkg-config --cflags gives '$(pkg-config --cflags velmor)'"
expected_libs="-L$prefix/$libdir -lvelmor"
# The header's inline code calls Windows Sockets from the program itself.
$windows && expected_libs+=" -lwsock32"
[ "$(words "$(pkg-config --libs velmor)")" = "$expected_libs" ] ||
  fail "pkg-config --libs gives '$(pkg-config --libs velmor)', not '$expected_libs'"
pkg-config --print-errors --exists "velmor >= $version" "velmor < $((major + 1))" ||
  fail "pkg-config does not accept the version range of $version"

# --- The consumers ----------------------------------------------------------------------------
cmake_consumer_args=(-S "$consumer_source" -G "$generator"
  -DCMAKE_CXX_COMPILER="$cxx"
  -DCMAKE_CXX_FLAGS="$cxx_flags"
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
[ -n "$config" ] && cmake_consumer_args+=(-DCMAKE_BUILD_TYPE="$config")
# As the README says: the prefix in CMAKE_PREFIX_PATH, under the project's toolchain file in a
# cross build.
cmake_consumer_args+=(-DCMAKE_PREFIX_PATH="$prefix")
$windows && [ -n "$toolchain" ] && cmake_consumer_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")

# run_consumer NAME PROGRAM: runs a consumer program against the installed library.
run_consumer() {
  local name=$1 program=$2
  if $windows; then
    # A Windows program finds the DLL beside it, as an application ships it.
    cp "$prefix/$bindir/velmor.dll" "$(dirname "$program")/"
    local -a runner=()
    [ -n "$emulator" ] && read -r -a runner <<<"$emulator"
    # Output goes through a file: Wine's helper processes outlive the program, and would keep
    # the test's own output open (and ctest waiting) for seconds after it ends.
    local status=0
    timeout 60 "${runner[@]}" "$program" >"$work/$name.out" 2>&1 || status=$?
    cat "$work/$name.out"
    [ "$status" -eq 0 ] || fail "the $name consumer failed (status $status)"
  else
    # The library is found through LD_LIBRARY_PATH, set to the prefix's library directory.
    local path="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    local dependencies
    dependencies=$(LD_LIBRARY_PATH=$path ldd "$program") || fail "ldd $program"
    grep -qF "libvelmor.so.$major => $prefix/$libdir/libvelmor.so.$major" <<<"$dependencies" ||
      fail "the $name consumer does not load libvelmor.so.$major from $prefix/$libdir"
    LD_LIBRARY_PATH=$path timeout 60 "$program" || fail "the $name consumer failed"
  fi
}

if $windows && [ -z "$toolchain" ]; then
  step "no --toolchain: the consumers are not cross-built"
  exit 0
fi

step "CMake consumer: find_package(velmor $major.0 CONFIG) and velmor::velmor"
"$cmake" "${cmake_consumer_args[@]}" -B "$work/cmake-consumer" \
  -DVELMOR_REQUEST_VERSION="$major.0" -DVELMOR_EXPECT_VERSION="$version" ||
  fail "configuring the CMake consumer"
found_dir=$(sed -n 's/^velmor_DIR:[A-Z]*=//p' "$work/cmake-consumer/CMakeCache.txt")
[ "$found_dir" = "$prefix/$cmakedir" ] || fail "find_package found velmor in '$found_dir'"
build_args=(--build "$work/cmake-consumer")
[ -n "$config" ] && build_args+=(--config "$config")
"$cmake" "${build_args[@]}" || fail "building the CMake consumer"
program=$(find "$work/cmake-consumer" -type f \( -name velmor_consumer -o -name velmor_consumer.exe \) | head -n 1)
[ -n "$program" ] || fail "the CMake consumer built no program"
run_consumer CMake "$program"

step "CMake consumer: find_package(velmor $((major + 1)).0) must refuse version $version"
if "$cmake" "${cmake_consumer_args[@]}" -B "$work/cmake-newer" \
    -DVELMOR_REQUEST_VERSION="$((major + 1)).0" >"$work/newer.log" 2>&1; then
  cat "$work/newer.log"; fail "version $version was accepted for $((major + 1)).0"
fi
grep -qF "$prefix/$cmakedir/velmorConfig.cmake, version: $version" "$work/newer.log" ||
  { cat "$work/newer.log"; fail "the refusal was not for the installed version $version"; }

# The README's command line for this kind of install, with its example prefix replaced by this
# one: a Debian package's (the system's pkg-config path), a MinGW cross build's, or a Linux
# prefix's.
readme="$source_dir/README.md"
readme_section=$(sed -n '/^## Installing and consuming/,/^## [^#]/p' "$readme")
if [ -n "$sysroot" ]; then
  line=$(grep -E '^c\+\+ app\.cpp \$\(pkg-config ' <<<"$readme_section" | head -n 1 || true)
  example_prefix=""
elif $windows; then
  line=$(grep -E '^i686-w64-mingw32-g\+\+ app\.cpp .*pkg-config ' <<<"$readme_section" | head -n 1 || true)
  example_prefix=/opt/velmor-win32
else
  line=$(grep -E '^c\+\+ app\.cpp .*PKG_CONFIG_PATH=/opt/velmor/' <<<"$readme_section" | head -n 1 || true)
  example_prefix=/opt/velmor
fi
[ -n "$line" ] || fail "the README's section 'Installing and consuming' has no pkg-config line for this install"
line=${line%%#*}
[ -n "$example_prefix" ] && line=${line//$example_prefix/$prefix}
step "pkg-config consumer, the README's line: $line"
mkdir -p "$work/pkg-config-consumer"
cp "$consumer_source/main.cpp" "$work/pkg-config-consumer/app.cpp"
# Sanitizer builds: the consumer is built as the library was.
(cd "$work/pkg-config-consumer" && eval "$line ${cxx_flags}") || fail "building the pkg-config consumer"
program="$work/pkg-config-consumer/app"
$windows && program+=.exe
[ -f "$program" ] || fail "the README's line made no $(basename "$program")"
run_consumer pkg-config "$program"

step "the installed package works"
