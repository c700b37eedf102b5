# Run by the test install_layout: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DPREFIX=... -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}): ${err}")
endif()
include(GNUInstallDirs)
set(bin ${PREFIX}/${CMAKE_INSTALL_BINDIR})
foreach(path
    ${bin}/sandock-cpr ${bin}/sandock-gui ${bin}/postsandock ${bin}/sandock-report ${bin}/velmorpsp
    ${bin}/sandock-submit ${bin}/sandock-collect ${bin}/sandock-queue
    ${bin}/velmorpsp.psp
    ${PREFIX}/${CMAKE_INSTALL_DATADIR}/sandock/profiles/qemu.pref
    ${PREFIX}/${CMAKE_INSTALL_DATADIR}/sandock/profiles/libvirt-kvm.pref
    ${PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/sandock/README.md
    ${PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/sandock/operations.md
    ${PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/sandock/worker.md)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
execute_process(COMMAND ${bin}/postsandock ${SOURCE_DIR}/docs/examples/ RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT out MATCHES ";a;")
  message(FATAL_ERROR "the installed postsandock found no plug-in beside itself:\n${out}")
endif()
execute_process(COMMAND ${bin}/sandock-cpr --help RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "Usage: sandock-cpr _profile_ \\[force\\]")
  message(FATAL_ERROR "the installed sandock-cpr --help: ${status}\n${out}")
endif()
file(REMOVE_RECURSE ${PREFIX})
