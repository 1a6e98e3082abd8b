# Install rules and the package files: the public header, the shared library (on Windows the
# DLL and its import library), a CMake package that gives the imported target velmor::velmor,
# its version file, and a pkg-config file. Included by the top CMakeLists.txt after the
# targets are defined. Only `velmor` is installed: the object library velmor_objects and the
# static velmor_internal stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELMOR_DESCRIPTION "TCP and UDP for applications that would rather not write socket loops")
# Where the package files go. Empty means below the library directory, which GNUInstallDirs
# chooses for the install prefix (lib, or lib/<multiarch> for /usr on Debian).
set(VELMOR_INSTALL_CMAKEDIR "" CACHE STRING
    "Where the CMake package files of velmor are installed (empty: <libdir>/cmake/velmor)")
set(VELMOR_INSTALL_PKGCONFIGDIR "" CACHE STRING
    "Where velmor.pc is installed (empty: <libdir>/pkgconfig)")
set(VELMOR_CMAKE_PACKAGE_DIR "${VELMOR_INSTALL_CMAKEDIR}")
if(NOT VELMOR_CMAKE_PACKAGE_DIR)
  set(VELMOR_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/velmor")
endif()
set(VELMOR_PKGCONFIG_DIR "${VELMOR_INSTALL_PKGCONFIGDIR}")
if(NOT VELMOR_PKGCONFIG_DIR)
  set(VELMOR_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()

# The same name inside the build tree as in the installed package, for projects that add
# velmor with add_subdirectory().
if(NOT TARGET velmor::velmor)
  add_library(velmor::velmor ALIAS velmor)
endif()

# Linux: libvelmor.so.<version> with the soname link libvelmor.so.<major> (Runtime) and the
# link libvelmor.so for linking (Development). Windows: velmor.dll to bin/, the import
# library to lib/.
install(TARGETS velmor EXPORT velmorTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/include/velmor.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development)

# The README (and on Windows what a Windows user needs to know first) go with the library:
# at the top of the Windows SDK, in the documentation directory elsewhere.
if(WIN32)
  set(VELMOR_INSTALL_READMEDIR .)
else()
  set(VELMOR_INSTALL_READMEDIR "${CMAKE_INSTALL_DOCDIR}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${VELMOR_INSTALL_READMEDIR}" COMPONENT Runtime)
if(WIN32)
  set(VERSION "${PROJECT_VERSION}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/README-windows.txt.in"
    "${PROJECT_BINARY_DIR}/velmor-package/README-windows.txt" @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${PROJECT_BINARY_DIR}/velmor-package/README-windows.txt"
    DESTINATION "${VELMOR_INSTALL_READMEDIR}" COMPONENT Runtime)
endif()

# Windows: velmor.lib, the import library Microsoft's linker takes (libvelmor.dll.a is MinGW's),
# made from the same export definitions as the DLL. llvm-dlltool writes the short import
# format Microsoft's own tools make; GNU dlltool's objects are refused by a linker that
# enforces safe exception handlers, as Microsoft's does by default for 32-bit programs.
if(WIN32)
  find_program(VELMOR_LLVM_DLLTOOL NAMES llvm-dlltool
    DOC "llvm-dlltool, which makes velmor.lib for Microsoft's linker")
  if(VELMOR_LLVM_DLLTOOL)
    set(velmor_msvc_import_library "${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/velmor.lib")
    add_custom_command(OUTPUT "${velmor_msvc_import_library}"
      COMMAND "${VELMOR_LLVM_DLLTOOL}" -m i386 -d "${PROJECT_SOURCE_DIR}/src/frame/velmor.def"
              -D velmor.dll -l "${velmor_msvc_import_library}"
      DEPENDS "${PROJECT_SOURCE_DIR}/src/frame/velmor.def"
      COMMENT "Making velmor.lib, the import library for Microsoft's linker"
      VERBATIM)
    add_custom_target(velmor_msvc_import_library ALL DEPENDS "${velmor_msvc_import_library}")
    install(FILES "${velmor_msvc_import_library}"
      DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
  else()
    message(WARNING "llvm-dlltool not found (Debian package llvm): velmor.lib, the import "
                    "library for Microsoft's linker, is not made, and the SDK is incomplete")
  endif()
endif()

# find_package(velmor CONFIG): velmorConfig.cmake, its version file and the exported target.
install(EXPORT velmorTargets
  NAMESPACE velmor::
  FILE velmorTargets.cmake
  DESTINATION "${VELMOR_CMAKE_PACKAGE_DIR}"
  COMPONENT Development)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/velmorConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/velmor-package/velmorConfig.cmake"
  INSTALL_DESTINATION "${VELMOR_CMAKE_PACKAGE_DIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/velmor-package/velmorConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/velmor-package/velmorConfig.cmake"
  "${PROJECT_BINARY_DIR}/velmor-package/velmorConfigVersion.cmake"
  DESTINATION "${VELMOR_CMAKE_PACKAGE_DIR}"
  COMPONENT Development)
# The Windows SDK carries the MinGW-w64 toolchain file its README names, so that a program is
# cross-built against the unpacked SDK without velmor's sources.
if(WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake"
    DESTINATION "${VELMOR_CMAKE_PACKAGE_DIR}" COMPONENT Development)
endif()

# velmor.pc. Its prefix is the one the install actually uses (`cmake --install --prefix`
# included), so the file is written when installing rather than when configuring.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(velmor_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(velmor_pc_libdir "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
set(velmor_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${VELMOR_PKGCONFIG_DIR}")
  set(velmor_pc_destination "${VELMOR_PKGCONFIG_DIR}")
else()
  set(velmor_pc_destination "\${CMAKE_INSTALL_PREFIX}/${VELMOR_PKGCONFIG_DIR}")
endif()
# Windows: the header's inline code needs wsock32 in the program itself.
set(velmor_pc_libs "-L\${libdir} -lvelmor")
if(WIN32)
  string(APPEND velmor_pc_libs " -lwsock32")
endif()
# A Windows install is unpacked anywhere (the SDK zip is made from a staging directory), so
# there velmor.pc finds its prefix from where it lies; elsewhere it names the install prefix.
if(WIN32 AND NOT IS_ABSOLUTE "${VELMOR_PKGCONFIG_DIR}")
  file(RELATIVE_PATH velmor_pc_up "/prefix/${VELMOR_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" velmor_pc_up "${velmor_pc_up}")
  set(velmor_pc_prefix "set(VELMOR_PC_PREFIX [==[\${pcfiledir}/${velmor_pc_up}]==])")
else()
  set(velmor_pc_prefix "set(VELMOR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")")
endif()
# Staged apart for every destination: installs of one build tree into two prefixes at once
# (the package tests and CPack) must not write each other's file.
install(CODE "
string(MD5 velmor_pc_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
set(velmor_pc_staged \"${PROJECT_BINARY_DIR}/velmor-package/\${velmor_pc_key}/velmor.pc\")
${velmor_pc_prefix}
set(VELMOR_PC_LIBS [==[${velmor_pc_libs}]==])
set(VELMOR_PC_LIBDIR [==[${velmor_pc_libdir}]==])
set(VELMOR_PC_INCLUDEDIR [==[${velmor_pc_includedir}]==])
set(VELMOR_PC_DESCRIPTION [==[${VELMOR_DESCRIPTION}]==])
set(VELMOR_PC_VERSION [==[${PROJECT_VERSION}]==])
configure_file([==[${CMAKE_CURRENT_LIST_DIR}/velmor.pc.in]==] \"\${velmor_pc_staged}\" @ONLY)
file(INSTALL DESTINATION \"${velmor_pc_destination}\" TYPE FILE FILES \"\${velmor_pc_staged}\")
get_filename_component(velmor_pc_stage \"\${velmor_pc_staged}\" DIRECTORY)
file(REMOVE_RECURSE \"\${velmor_pc_stage}\")
" COMPONENT Development)
