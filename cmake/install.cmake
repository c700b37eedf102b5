# `cmake --install`: the Linux programs into bin/ (the GUI starts the worker beside itself, and the
# post-processing runs the plug-ins lying beside itself, so all of them share one directory), the
# example profiles into share/sandock/profiles/, the documentation into share/doc/sandock/, and, when
# SANDOCK_WIN_BIN_DIR names a MinGW build, the agent for the guest into share/sandock/agent/.
include(GNUInstallDirs)

# The sample queue's programs too: a fleet's hosts and its collector run them as services.
install(TARGETS sandock-cpr sandock-gui sandock-submit sandock-collect sandock-queue RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# postsandock, sandock-report and the plug-in velmorpsp (with its "velmorpsp.psp" link) install from
# their own folders.

install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/profiles/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/sandock/profiles FILES_MATCHING PATTERN "*.pref")
# share/doc/sandock, in lower case like the programs (GNUInstallDirs would take the project's name).
set(SANDOCK_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/sandock)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${SANDOCK_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${SANDOCK_INSTALL_DOCDIR})

if(SANDOCK_WIN_BIN_DIR)
  install(FILES ${SANDOCK_WIN_BIN_DIR}/sandock_cpp.exe DESTINATION ${CMAKE_INSTALL_DATADIR}/sandock/agent
          OPTIONAL)
endif()

if(SANDOCK_TESTS)
  # Installs the build into a folder of the test's own and runs the installed post-processing over the
  # synthetic example set: the runner must find the installed plug-in beside itself.
  add_test(NAME install_layout
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-test -P ${PROJECT_SOURCE_DIR}/cmake/check_install.cmake)
  set_tests_properties(install_layout PROPERTIES LABELS unit TIMEOUT 300)
endif()
