# `cmake --install <build dir>` puts the two programs and the server's service unit in place:
#   <prefix>/bin/corvane, <prefix>/bin/jixadm, <prefix>/lib/systemd/system/corvane.service
# The prefix is /usr unless CMAKE_INSTALL_PREFIX or `cmake --install --prefix` says otherwise; DESTDIR stages the
# files for a package. The unit runs <prefix>/bin/corvane of the prefix the files are installed under.
# Only a tree's first configuration picks the default: a tree configured earlier keeps the prefix it holds (CMake's
# own default was /usr/local; `cmake -DCMAKE_INSTALL_PREFIX=/usr <build dir>` changes it).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

install(TARGETS corvane jixadm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Written at install time, so that the unit names the binary under the prefix actually installed to.
set(JIX_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/corvane.service.in)
set(JIX_UNIT_STAGED ${PROJECT_BINARY_DIR}/packaging/corvane.service)
install(CODE "
    set(CORVANE_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvane\")
    configure_file(\"${JIX_UNIT_TEMPLATE}\" \"${JIX_UNIT_STAGED}\" @ONLY)
")
install(FILES ${JIX_UNIT_STAGED} DESTINATION lib/systemd/system)
