include(CMakePackageConfigHelpers)

set(QUORLIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorlix)

install(TARGETS quorlix EXPORT quorlixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public header includes carray.h (and it cmemoryexception.h) from beside itself.
file(GLOB QUORLIX_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/quorlix/*.h)
install(FILES ${QUORLIX_PUBLIC_HEADERS}
  ${PROJECT_SOURCE_DIR}/platform/carray.h ${PROJECT_SOURCE_DIR}/platform/cmemoryexception.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorlix)

# The README, and SQLCipher's notice, which its licence asks to accompany every binary it is compiled into.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${QUORLIX_SQLCIPHER_LICENSE} DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME sqlcipher-LICENSE.md)

install(EXPORT quorlixTargets NAMESPACE quorlix:: DESTINATION ${QUORLIX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorlixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorlixConfig.cmake INSTALL_DESTINATION ${QUORLIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorlixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorlixConfig.cmake ${PROJECT_BINARY_DIR}/quorlixConfigVersion.cmake
  DESTINATION ${QUORLIX_CMAKE_DIR})

# quorlix.pc comes in two forms, chosen at install time, when the prefix is final (cmake --install --prefix).
# Installed to /usr it names /usr itself, so that pkg-config leaves out the system's -I and -L paths; anywhere else
# it finds its prefix from its own place, and the installed tree may be moved.
function(quorlix_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
quorlix_pc_dir(QUORLIX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
quorlix_pc_dir(QUORLIX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
set(QUORLIX_PC_PREFIX /usr)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorlix.pc.in ${PROJECT_BINARY_DIR}/pkgconfig-usr/quorlix.pc @ONLY)
file(RELATIVE_PATH _up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" _up "${_up}")
set(QUORLIX_PC_PREFIX "\${pcfiledir}/${_up}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorlix.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/quorlix.pc @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(_pc_form pkgconfig)
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
    set(_pc_form pkgconfig-usr)
  endif()
  file(INSTALL DESTINATION \"${_pc_destination}\" TYPE FILE FILES \"${PROJECT_BINARY_DIR}/\${_pc_form}/quorlix.pc\")
")
