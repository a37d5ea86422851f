# The library of what the fuzz targets do with one input, with the scratch
# directory, the read sequence and the fixtures: linked by the fuzz targets
# and by the regression tests, so that both run the same sequence.
if(NOT TARGET zeblib_fuzz_inputs)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  add_library(zeblib_fuzz_inputs STATIC ${dir}/common.cpp ${dir}/fixtures.cpp ${dir}/inputs.cpp)
  target_include_directories(zeblib_fuzz_inputs PUBLIC ${dir})
  # The codec target calls the LZMA codec of the stream layer directly.
  target_link_libraries(zeblib_fuzz_inputs PUBLIC zeblib_core divovarazuz_lib)
endif()
