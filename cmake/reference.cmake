# The reference of the public interface, made by doxygen from include/velmor.h: `cmake --build
# <dir> --target doc`, and part of every build where it is on. Any doxygen warning (a public
# name left undocumented, a broken reference) fails the build. Installed with the Development
# component: share/doc/velmor/reference on Linux (the -dev package), reference/ in the Windows
# SDK. Included by the top CMakeLists.txt after cmake/install.cmake.
set(VELMOR_BUILD_DOCS AUTO CACHE STRING
    "Make the reference from the header with doxygen: ON, OFF, or AUTO (where doxygen is found)")
set_property(CACHE VELMOR_BUILD_DOCS PROPERTY STRINGS AUTO ON OFF)

set(VELMOR_REFERENCE OFF)
string(TOUPPER "${VELMOR_BUILD_DOCS}" velmor_docs_asked)
if(velmor_docs_asked STREQUAL "AUTO" OR VELMOR_BUILD_DOCS)
  find_program(VELMOR_DOXYGEN NAMES doxygen DOC "doxygen, which makes the reference of velmor.h")
  if(VELMOR_DOXYGEN)
    set(VELMOR_REFERENCE ON)
  elseif(velmor_docs_asked STREQUAL "AUTO")
    message(STATUS "doxygen not found: the reference of velmor.h is not made "
                   "(install doxygen, or configure with -DVELMOR_BUILD_DOCS=OFF to silence this)")
  else()
    message(FATAL_ERROR "VELMOR_BUILD_DOCS=ON needs doxygen, which was not found: install it "
                        "(Debian: apt-get install doxygen), or configure with -DVELMOR_BUILD_DOCS=OFF")
  endif()
endif()

if(VELMOR_REFERENCE)
  set(VELMOR_DOC_INPUT "${PROJECT_SOURCE_DIR}/include/velmor.h")
  set(VELMOR_DOC_OUTPUT "${PROJECT_BINARY_DIR}/reference")
  configure_file("${PROJECT_SOURCE_DIR}/docs/reference/Doxyfile.in"
    "${PROJECT_BINARY_DIR}/reference/Doxyfile" @ONLY)
  set(velmor_reference_index "${VELMOR_DOC_OUTPUT}/html/index.html")
  # The old pages go first, so that a name gone from the header leaves no page behind.
  add_custom_command(OUTPUT "${velmor_reference_index}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${VELMOR_DOC_OUTPUT}/html"
    COMMAND "${VELMOR_DOXYGEN}" "${PROJECT_BINARY_DIR}/reference/Doxyfile"
    DEPENDS "${VELMOR_DOC_INPUT}" "${PROJECT_SOURCE_DIR}/docs/reference/Doxyfile.in"
    COMMENT "Making the reference of velmor.h (doxygen, warnings are errors)"
    VERBATIM)
  add_custom_target(doc ALL DEPENDS "${velmor_reference_index}")
  install(DIRECTORY "${VELMOR_DOC_OUTPUT}/html/"
    DESTINATION "${VELMOR_INSTALL_READMEDIR}/reference" COMPONENT Development)
endif()
