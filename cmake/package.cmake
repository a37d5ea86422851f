# package.cmake -- the Debian packages of `make package` (CPack, DEB):
# "zeblib" with the tools, the shared and static libraries, the headers,
# the pkg-config file, the CMake package, the manual pages and the
# documents; and, when the Python package is built, "python3-zeblib" with
# it (the install component "python"); both installed under /usr.
# Included after install.cmake, which has worked out ZEBLIB_VERSION and the
# pkg-config modules the library needs.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeblib)
set(CPACK_PACKAGE_VERSION ${ZEBLIB_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "disk-image library and its tools (diskprints, copies)")
# The summary is the first line of the description; CPack indents the rest
# and turns the empty line into the paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "zeblib opens forensic disk images (raw files and devices, split raw
series, ZEB segment files, ZBD directories, ZBM images and EWF images)
as one flat stream of bytes plus named metadata segments, and writes
them; ZEB images may be compressed, encrypted and signed.

This package holds the tools divovarazuz (the diskprint of an image)
and, when built, dedovu (copies, inspection, verification, mounting),
the shared and static library, its C and C++ headers, the pkg-config
file zeblib.pc, the CMake package (find_package(zeblib)), the manual
pages and the format documents.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zeblib developers <zeblib@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Installed under /usr whatever CMAKE_INSTALL_PREFIX is.  The install runs
# with DESTDIR and the real prefix, so the pkg-config file, which is written
# at install time, names /usr and not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Depends: the Debian packages of the shared libraries that the tools and
# libzeblib.so link (dpkg-shlibdeps); the package's own shlibs file and the
# ldconfig trigger for libzeblib.so.<major>.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Recommends: what building against the package needs.  zeblib.pc names the
# libraries below as Requires.private, and pkg-config refuses even --cflags
# when one of their .pc files is missing, so the packages that hold those
# files come along unless recommendations are turned off.
set(zeblib_dev_packages pkg-config)
find_program(ZEBLIB_DPKG_QUERY dpkg-query)
foreach(requirement ${zeblib_pc_requires})
  string(REGEX REPLACE " .*" "" module "${requirement}")
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=pcfiledir ${module}
    OUTPUT_VARIABLE pc_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE pc_status ERROR_QUIET)
  if(ZEBLIB_DPKG_QUERY AND pc_status EQUAL 0)
    execute_process(COMMAND ${ZEBLIB_DPKG_QUERY} -S ${pc_dir}/${module}.pc
      OUTPUT_VARIABLE owner RESULT_VARIABLE owner_status ERROR_QUIET)
    if(owner_status EQUAL 0 AND owner MATCHES "^([^:,]+)")
      list(APPEND zeblib_dev_packages ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES zeblib_dev_packages)
list(JOIN zeblib_dev_packages ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS cmake)

# One package per install component: the rules without a component
# ("Unspecified") make zeblib, the Python package python3-zeblib, which
# needs this very zeblib and the interpreter it was built for.
if(TARGET zeblib_python)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified python)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME zeblib)
  set(CPACK_DEBIAN_UNSPECIFIED_FILE_NAME DEB-DEFAULT)
  # Each description carries its own summary line: CPack would put the one
  # summary before both.
  set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zeblib)
  set(CPACK_DEBIAN_PYTHON_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The libraries the module links, found by dpkg-shlibdeps; libzeblib.so
  # of this build is this package's own zeblib, named above.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  math(EXPR zeblib_python_next_minor "${ZEBLIB_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "zeblib (= ${ZEBLIB_VERSION}), python3 (>= ${ZEBLIB_PYTHON_VERSION_MAJOR}.${ZEBLIB_PYTHON_VERSION_MINOR}), python3 (<< ${ZEBLIB_PYTHON_VERSION_MAJOR}.${zeblib_python_next_minor})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-libewf)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python package of the zeblib disk-image library
The Python package zeblib opens the images zeblib reads (raw, split raw,
ZEB, ZBD, ZBM and EWF; plain, encrypted or signed) as binary file objects
(io.RawIOBase) with their metadata segments as a mapping, writes new
images, verifies them and makes their diskprints; reads and writes
release the interpreter lock.  A pyewf-shaped handle
(zeblib.pyewf_compat) lets code written for pyewf read every container.")
endif()

include(CPack)
