# install.cmake -- what `make install` and `make package` put where: the
# library as libzeblib.so and libzeblib.a, the public headers, the tools, the
# pkg-config file, the CMake package, the manual pages, the documents and the
# examples.  Included at the end of the top CMakeLists.txt, once every layer
# and every tool is defined.
#
# Version and soname: the library's version is ZEBLIB_VERSION of
# include/zeblib.h (four numbers, "3.3.6.0"); the shared library is
# libzeblib.so.<that version> with the soname libzeblib.so.<first number>.
# A release that breaks programs built against the last one raises the first
# number, and with it the soname.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

file(STRINGS ${ZEBLIB_PUBLIC_INCLUDE}/zeblib.h zeblib_version_line
     REGEX "^#define ZEBLIB_VERSION \"[0-9]+(\\.[0-9]+)*\"")
if(NOT zeblib_version_line MATCHES "\"(([0-9]+)[0-9.]*)\"")
  message(FATAL_ERROR "No ZEBLIB_VERSION in ${ZEBLIB_PUBLIC_INCLUDE}/zeblib.h")
endif()
set(ZEBLIB_VERSION ${CMAKE_MATCH_1})
set(ZEBLIB_SOVERSION ${CMAKE_MATCH_2})

# ---- The library as one shared and one static library ----
# Both are made of the objects of every layer; the layers are compiled with
# hidden visibility, so the shared library exports only what the public
# headers mark ZEBLIB_EXPORT.
get_property(zeblib_layers GLOBAL PROPERTY ZEBLIB_LAYER_TARGETS)
get_property(zeblib_layer_libs GLOBAL PROPERTY ZEBLIB_LAYER_LIBS)
list(REMOVE_DUPLICATES zeblib_layer_libs)
# A pkg-config target made in a layer's own directory is seen only there;
# the same check here makes it for this directory too.
foreach(lib ${zeblib_layer_libs})
  if(lib MATCHES "^PkgConfig::(.+)$" AND NOT TARGET ${lib})
    pkg_check_modules(${CMAKE_MATCH_1} REQUIRED QUIET IMPORTED_TARGET ${${CMAKE_MATCH_1}_MODULE_NAME})
  endif()
endforeach()
set(zeblib_objects)
foreach(layer ${zeblib_layers})
  list(APPEND zeblib_objects $<TARGET_OBJECTS:${layer}>)
endforeach()

add_library(zeblib_shared SHARED ${zeblib_objects})
target_link_libraries(zeblib_shared PRIVATE ${zeblib_layer_libs})
if(NOT ZEBLIB_FUZZ)
  # Every symbol the library uses comes from a library it names.
  target_link_options(zeblib_shared PRIVATE -Wl,--no-undefined)
endif()
target_link_options(zeblib_shared PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/zeblib.map)
set_target_properties(zeblib_shared PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/zeblib.map)
add_library(zeblib_static STATIC ${zeblib_objects})
target_link_libraries(zeblib_static INTERFACE ${zeblib_layer_libs})
foreach(target zeblib_shared zeblib_static)
  target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${ZEBLIB_PUBLIC_INCLUDE}>
                                                 $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME zeblib LINKER_LANGUAGE CXX)
endforeach()
set_target_properties(zeblib_shared PROPERTIES EXPORT_NAME zeblib
  VERSION ${ZEBLIB_VERSION} SOVERSION ${ZEBLIB_SOVERSION})
set_target_properties(zeblib_static PROPERTIES EXPORT_NAME zeblib_static)

# ---- What the library needs, for pkg-config and for the CMake package ----
# Every library a layer links, as a pkg-config module (Requires.private), a
# linker flag (Libs.private) and the lines that find it again for a program
# that links the static library through CMake.
set(zeblib_pc_requires)
set(zeblib_pc_libs -lstdc++ -lm)
set(zeblib_cmake_dependencies)
set(zeblib_pkgconfig_found_again OFF)
foreach(lib ${zeblib_layer_libs})
  if(lib MATCHES "^PkgConfig::(.+)$")
    set(prefix ${CMAKE_MATCH_1})
    set(module ${${prefix}_MODULE_NAME})
    if(NOT module)
      message(FATAL_ERROR "cmake/install.cmake: no pkg-config module known for ${lib}")
    endif()
    list(APPEND zeblib_pc_requires ${module})
    if(NOT zeblib_pkgconfig_found_again)
      string(APPEND zeblib_cmake_dependencies "find_dependency(PkgConfig)\n")
      set(zeblib_pkgconfig_found_again ON)
    endif()
    string(APPEND zeblib_cmake_dependencies
      "if(NOT TARGET ${lib})\n"
      "  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})\n"
      "  if(NOT ${prefix}_FOUND)\n"
      "    set(zeblib_FOUND FALSE)\n"
      "    set(zeblib_NOT_FOUND_MESSAGE \"zeblib::zeblib_static needs the pkg-config module ${module}\")\n"
      "    return()\n"
      "  endif()\n"
      "endif()\n")
  elseif(lib STREQUAL "OpenSSL::Crypto")
    list(APPEND zeblib_pc_requires "libcrypto >= 3.0")
    string(APPEND zeblib_cmake_dependencies "find_dependency(OpenSSL 3)\n")
  elseif(lib STREQUAL "ZLIB::ZLIB")
    list(APPEND zeblib_pc_requires zlib)
    string(APPEND zeblib_cmake_dependencies "find_dependency(ZLIB)\n")
  elseif(lib STREQUAL "EXPAT::EXPAT")
    list(APPEND zeblib_pc_requires expat)
    string(APPEND zeblib_cmake_dependencies "find_dependency(EXPAT)\n")
  elseif(lib STREQUAL "Threads::Threads")
    list(APPEND zeblib_pc_libs -pthread)
    string(APPEND zeblib_cmake_dependencies "find_dependency(Threads)\n")
  else()
    message(FATAL_ERROR "cmake/install.cmake: add ${lib} to the libraries the package files know")
  endif()
endforeach()
list(JOIN zeblib_pc_requires ", " ZEBLIB_PC_REQUIRES_PRIVATE)
list(JOIN zeblib_pc_libs " " ZEBLIB_PC_LIBS_PRIVATE)

# ---- Installed files ----
install(TARGETS zeblib_shared EXPORT zeblibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS zeblib_static EXPORT zeblibStaticTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A stripped install (the package's) drops the archive's debugging
# information too, as it does the programs' and the shared library's.
if(CMAKE_STRIP AND NOT IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:zeblib_static>\")
    endif()
  ")
endif()
# A directory is read at install time, so a new public header needs no rule.
install(DIRECTORY ${ZEBLIB_PUBLIC_INCLUDE}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# The tools are the programs the test suite runs, linked with the static
# library: they need no search path for libzeblib.so wherever they are
# installed, and a later libzeblib.so cannot change them.
install(TARGETS divovarazuz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(zeblib_man_pages man1/divovarazuz.1 man3/zeblib.3)
if(TARGET dedovu)
  install(TARGETS dedovu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND zeblib_man_pages man1/dedovu.1)
endif()

# Manual pages, written in man(7) roff in man/, installed compressed.
set(zeblib_man_outputs)
foreach(page ${zeblib_man_pages})
  get_filename_component(section_dir ${page} DIRECTORY)
  set(out ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/${section_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${out}
    COMMAND gzip -9nf ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    COMMENT "Compressing the manual page ${page}")
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir})
  list(APPEND zeblib_man_outputs ${out}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${zeblib_man_outputs})

# The format documents, the README and the examples.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---- pkg-config ----
# The prefix is the one of the install itself (cmake --install --prefix,
# CMAKE_INSTALL_PREFIX or the package's /usr), so the file is written at
# install time; everything else is known now.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(ZEBLIB_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(zeblib_pc_destination ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
else()
  set(ZEBLIB_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(zeblib_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(ZEBLIB_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(ZEBLIB_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(ZEBLIB_PC_PREFIX "@ZEBLIB_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zeblib.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/zeblib.pc.in
               @ONLY)
# Each destination gets a directory of its own for the file, so that
# installs of one build into different places at once do not share it.
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/pkgconfig/zeblib.pc.in\" zeblib_pc)
  string(REPLACE \"@ZEBLIB_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" zeblib_pc \"\${zeblib_pc}\")
  string(SHA1 zeblib_pc_run \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(zeblib_pc_dir \"${PROJECT_BINARY_DIR}/pkgconfig/install-\${zeblib_pc_run}\")
  file(WRITE \"\${zeblib_pc_dir}/zeblib.pc\" \"\${zeblib_pc}\")
  file(INSTALL DESTINATION \"${zeblib_pc_destination}\" TYPE FILE FILES \"\${zeblib_pc_dir}/zeblib.pc\")
  file(REMOVE_RECURSE \"\${zeblib_pc_dir}\")
")

# ---- CMake package: find_package(zeblib) ----
set(zeblib_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zeblib)
install(EXPORT zeblibTargets NAMESPACE zeblib:: DESTINATION ${zeblib_cmake_dir})
install(EXPORT zeblibStaticTargets NAMESPACE zeblib:: DESTINATION ${zeblib_cmake_dir})
set(ZEBLIB_STATIC_DEPENDENCIES ${zeblib_cmake_dependencies})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zeblibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/zeblibConfig.cmake INSTALL_DESTINATION ${zeblib_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/zeblibConfigVersion.cmake
  VERSION ${ZEBLIB_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/zeblibConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/zeblibConfigVersion.cmake
        DESTINATION ${zeblib_cmake_dir})
