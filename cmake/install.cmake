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

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUORLIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(QUORLIX_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorlix.pc.in ${PROJECT_BINARY_DIR}/quorlix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorlix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
