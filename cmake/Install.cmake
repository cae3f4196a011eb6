# What `cmake --install` puts where (GNUInstallDirs folders under the prefix):
#
#   bin/safearchive                              the command-line tool
#   bin/safearchived                             the per-user service
#   lib/systemd/user/safearchived.service        its systemd user unit
#   <libdir>/libdurev.so.<version>               the framework library hosts link
#   <libdir>/safearchive/libsafearchive.so       the module, loaded at run time
#   include/safearchive/<folder>/*.h             public headers: -I<prefix>/include/safearchive
#   <libdir>/pkgconfig/durev.pc                  for hosts: pkg-config --cflags --libs durev
#   share/man/man1/safearchive.1.gz, safearchived.1.gz
#   share/bash-completion/completions/safearchive
#
# Installed binaries find each other relative to their own folder (RUNPATH
# with $ORIGIN, the module folder compiled into the host loader), so an
# installed tree keeps working when moved as a whole (DESTDIR, another prefix).

set_target_properties(durev PROPERTIES VERSION ${PROJECT_VERSION}
                                       SOVERSION ${PROJECT_VERSION_MAJOR})
install(TARGETS durev LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(TARGET safearchive)
  # The module looks for the framework in its own folder first, then in the
  # library folder above it, where it is installed.
  set_target_properties(safearchive PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/..")
  install(TARGETS safearchive LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/safearchive)
endif()

file(RELATIVE_PATH _sa_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(_sa_host safearchive-cli safearchived)
  if(TARGET ${_sa_host})
    set_target_properties(${_sa_host} PROPERTIES INSTALL_RPATH "$ORIGIN/${_sa_bin_to_lib}")
    install(TARGETS ${_sa_host} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# The service's systemd user unit names the installed service, under the
# prefix given when installing (--prefix, or the package's /usr), so it is
# written then. User units of packages live in <prefix>/lib/systemd/user
# whatever the library folder is.
if(TARGET safearchived)
  install(CODE "
    set(SA_SERVICE_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/safearchived\")
    set(_sa_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/safearchived.service\")
    message(STATUS \"Installing: \${_sa_unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/dist/safearchived.service.in\" \"\${_sa_unit}\" @ONLY)
  ")
endif()

# The source tree keeps include/<folder>/; installed, the folders go under one
# prefix of their own so that io/, gui/ or encryption/ meet no other project's.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/safearchive
        FILES_MATCHING PATTERN "*.h")
# The .pc file finds the prefix from its own place, as the binaries do.
file(RELATIVE_PATH SA_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" SA_PC_TO_PREFIX "${SA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/durev.pc.in ${PROJECT_BINARY_DIR}/durev.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/durev.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual page is written in roff (docs/man/) and compressed as Debian
# installs manual pages.
find_program(SA_GZIP gzip REQUIRED)
set(_sa_man)
foreach(_sa_page safearchive safearchived)
  set(_sa_gz ${PROJECT_BINARY_DIR}/man/${_sa_page}.1.gz)
  add_custom_command(
    OUTPUT ${_sa_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${SA_GZIP} -9nc ${PROJECT_SOURCE_DIR}/docs/man/${_sa_page}.1 > ${_sa_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${_sa_page}.1
    VERBATIM)
  list(APPEND _sa_man ${_sa_gz})
endforeach()
add_custom_target(sa_man ALL DEPENDS ${_sa_man})
install(FILES ${_sa_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/safearchive
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `cpack -G DEB` in the build folder: safearchive_<version>_<arch>.deb for
# /usr, its dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME safearchive)
# Two packages: safearchive with everything but the Qt dialogs, which come in
# safearchive-qt (recommended), so that a machine without a display needs no Qt.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified qt)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME safearchive)
set(CPACK_DEBIAN_UNSPECIFIED_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS safearchive-qt)
set(CPACK_DEBIAN_QT_PACKAGE_NAME safearchive-qt)
set(CPACK_DEBIAN_QT_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_QT_PACKAGE_DEPENDS "safearchive (= ${PROJECT_VERSION})")
# The framework library the Qt library links is in the other package: found
# here for dpkg-shlibdeps, and depended on through the line above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_QT_DESCRIPTION "The dialogs of safearchive in Qt 6 Widgets: progress, \
questions and errors in windows when a display is there.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "safearchive maintainers <maintainers@safearchive.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps whole folder trees inside one encrypted archive file")
set(CPACK_PACKAGE_DESCRIPTION "The command-line tool safearchive creates encrypted archive \
files, stores files and folder trees in them and takes them out again. The package holds \
the module it loads, the per-user service safearchived that keeps archives open between \
commands (with its systemd user unit), the framework library with its headers for other \
hosts, manual pages and bash completion.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
