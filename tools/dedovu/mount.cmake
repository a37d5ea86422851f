# `dedovu mount`: the FUSE file system as a library of its own, linked into
# the dedovu program (whose mount.cpp is the command) and into the tests.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
find_package(Threads REQUIRED)

add_library(dedovu_mount_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/mount_fs.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/mount_keys.cpp)
target_include_directories(dedovu_mount_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(dedovu_mount_lib PUBLIC _FILE_OFFSET_BITS=64)
target_link_libraries(dedovu_mount_lib PUBLIC zeblib zeblib_tools_common PkgConfig::FUSE3
                                              OpenSSL::Crypto Threads::Threads)

target_link_libraries(dedovu PRIVATE dedovu_mount_lib)
