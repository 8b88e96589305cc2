# A Windows cross-build takes the header-only libraries from the build
# machine's Debian packages: each library's own include directory is linked
# into the build tree, so that no other host header is seen by mingw.
set(KEYSCOPE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KEYSCOPE_HOST_HEADERS})
foreach(dir nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} missing: install scripts/setup.sh's packages")
  endif()
  if(NOT EXISTS ${KEYSCOPE_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${KEYSCOPE_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KEYSCOPE_HOST_HEADERS})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KEYSCOPE_HOST_HEADERS})
