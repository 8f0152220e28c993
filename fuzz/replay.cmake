# Builds the fuzz targets with a replay main and runs their seed corpora as ordinary tests, so the
# debug and sanitizer runs replay every seed. The fuzz build itself adds fuzz/ on its own.
if(NOT TESSAL_BUILD_FUZZ)
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
endif()
