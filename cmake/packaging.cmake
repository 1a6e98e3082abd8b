# The packages CPack makes from a build tree (`cpack` in it, or scripts/package.sh for all):
# - Windows: an SDK zip, velmor-<version>-win32.zip, holding the whole install (the DLL and the
#   command, the header, both import libraries, the CMake and pkg-config files, the READMEs).
# - Linux: two Debian packages. libvelmor<major> has what programs need to run (the library
#   with its soname, the velmor command and its manual page); libvelmor-dev what building
#   against it needs (the header and helper header, the link library, the CMake and pkg-config
#   files), and depends on exactly the same version of the first.
# Included by the top CMakeLists.txt after cmake/install.cmake.
set(VELMOR_PACKAGE_MAINTAINER "velmor developers" CACHE STRING
    "Who the packages name as their maintainer")

set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR "velmor developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VELMOR_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${VELMOR_PACKAGE_MAINTAINER}")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "velmor-${PROJECT_VERSION}-win32")
  # Everything under one folder named like the zip, as the user unpacks it.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(velmor_runtime_package "libvelmor${PROJECT_VERSION_MAJOR}")
  set(velmor_debian_version "${PROJECT_VERSION}-1")
  set(CPACK_GENERATOR DEB)
  # Installed into /usr with DESTDIR, so that velmor.pc names /usr, not CPack's staging
  # directory. Debug information stays out, as in Debian's own packages.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${velmor_runtime_package}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${VELMOR_DESCRIPTION}
velmor gives an application TCP and UDP client connections and services on a local port
without socket loops of its own. This package holds the shared library and the velmor
command, which runs services and clients from the command line.")
  # The C and C++ runtime versions the library needs, as dpkg-shlibdeps reads them; a shlibs
  # file for the library's own dependants, and the trigger that runs ldconfig on install.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/triggers")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelmor-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${velmor_runtime_package} (= ${velmor_debian_version})")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${VELMOR_DESCRIPTION} (development files)
The header velmor.h, the link library, and the CMake package (find_package(velmor)) and
pkg-config file for building programs against velmor.")
endif()

include(CPack)
