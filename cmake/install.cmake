# What `cmake --install` puts under the prefix, and the Debian package built
# from the same rules (`cpack -G DEB`).
include(CMakePackageConfigHelpers)

set(KEYSCOPE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Keyscope)

# Programs.
install(TARGETS keyscope RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET keyscope-gui)
  install(TARGETS keyscope-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The engine: static and shared libkeyscope, exported as Keyscope::engine
# (the shared one, when built) and Keyscope::engine_static.
if(NOT TARGET keyscope_engine_shared)
  set_target_properties(keyscope_engine PROPERTIES EXPORT_NAME engine)
endif()
install(TARGETS ${KEYSCOPE_ENGINE_TARGETS} EXPORT KeyscopeTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT KeyscopeTargets NAMESPACE Keyscope:: FILE KeyscopeTargets.cmake
  DESTINATION ${KEYSCOPE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KeyscopeConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KeyscopeConfig.cmake INSTALL_DESTINATION ${KEYSCOPE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KeyscopeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KeyscopeConfig.cmake ${CMAKE_BINARY_DIR}/KeyscopeConfigVersion.cmake
  DESTINATION ${KEYSCOPE_CMAKE_DIR})

# Public headers: the embedding API as include/keyscope/keyscope.h, the
# engine's own headers beneath it as include/keyscope/engine/<dir>/.
install(FILES ${CMAKE_SOURCE_DIR}/include/keyscope/keyscope.h ${CMAKE_SOURCE_DIR}/include/keyscope/records.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyscope)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/engine/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyscope/engine
  FILES_MATCHING PATTERN "*.h")

# keyscope.pc is written when installing, so that it names the prefix the
# files really go to (`cmake --install --prefix` may differ from the
# configured one).
install(CODE "
  set(keyscope_pc_template \"${CMAKE_CURRENT_LIST_DIR}/keyscope.pc.in\")
  set(keyscope_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(keyscope_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(keyscope_pc_version \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/write_pc.cmake\")
")

# Manual pages and shell completions.
install(FILES ${CMAKE_SOURCE_DIR}/docs/man/keyscope.1 ${CMAKE_SOURCE_DIR}/docs/man/keyscope-gui.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/completions/keyscope.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME keyscope)
# zsh looks in vendor-completions under /usr (the distribution's packages) and
# in site-functions under any other prefix; the prefix is known only when
# installing.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(keyscope_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  else()
    set(keyscope_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL DESTINATION \"\${keyscope_zsh_dir}\" TYPE FILE FILES \"${CMAKE_SOURCE_DIR}/completions/_keyscope\")
")

# The Python package, where Debian's python3 finds it: the distribution's
# dist-packages under /usr, lib/python3.X/dist-packages under any other
# prefix (the prefix is known only when installing).
if(TARGET _keyscope)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(keyscope_py_dir \"\${CMAKE_INSTALL_PREFIX}/lib/python3/dist-packages/keyscope\")
    else()
      set(keyscope_py_dir \"\${CMAKE_INSTALL_PREFIX}/lib/python${KEYSCOPE_PYTHON_VERSION}/dist-packages/keyscope\")
    endif()
    file(INSTALL DESTINATION \"\${keyscope_py_dir}\" TYPE FILE FILES
      \"${CMAKE_SOURCE_DIR}/python/keyscope/__init__.py\" \"${CMAKE_SOURCE_DIR}/python/keyscope/__init__.pyi\"
      \"${CMAKE_SOURCE_DIR}/python/keyscope/py.typed\")
    file(INSTALL DESTINATION \"\${keyscope_py_dir}\" TYPE SHARED_LIBRARY FILES \"$<TARGET_FILE:_keyscope>\")
  ")
endif()

# The Debian package. Installing with DESTDIR keeps the real prefix (/usr)
# in the files that name it (keyscope.pc).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keyscope)
set(CPACK_PACKAGE_VENDOR "KEYSCOPE")
set(CPACK_PACKAGE_CONTACT "KEYSCOPE developers <keyscope@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Inspect, check and build xBase index files (CDX, NDX, MDX, NTX)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "keyscope lists the tags of FoxPro, dBase and Clipper index files,\n\
walks and seeks them, checks their trees against their tables and builds\n\
them. The package holds the command line, the window, the engine as a\n\
static and a shared library with its headers, CMake package and pkg-config\n\
file, manual pages and bash and zsh completions.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# The Windows build packs a zip instead: bin, lib, include and the CMake
# package under keyscope-VERSION-win64/.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SET_DESTDIR OFF)
  unset(CPACK_PACKAGING_INSTALL_PREFIX)
  unset(CPACK_INSTALL_PREFIX)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
include(CPack)
