# Writes keyscope.pc at install time. Expects keyscope_pc_template,
# keyscope_pc_libdir, keyscope_pc_includedir and keyscope_pc_version; the
# prefix is the one of this installation.
foreach(var libdir includedir)
  if(IS_ABSOLUTE "${keyscope_pc_${var}}")
    set(KEYSCOPE_PC_FULL_${var} "${keyscope_pc_${var}}")
  else()
    set(KEYSCOPE_PC_FULL_${var} "${CMAKE_INSTALL_PREFIX}/${keyscope_pc_${var}}")
  endif()
endforeach()
set(KEYSCOPE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(KEYSCOPE_PC_VERSION "${keyscope_pc_version}")
set(keyscope_pc_file "$ENV{DESTDIR}${KEYSCOPE_PC_FULL_libdir}/pkgconfig/keyscope.pc")
message(STATUS "Installing: ${keyscope_pc_file}")
configure_file("${keyscope_pc_template}" "${keyscope_pc_file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${keyscope_pc_file}")
