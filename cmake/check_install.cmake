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
# Every Linux program of README.md's table of programs is installed (the guest's agent needs a MinGW build
# and installs into share/sandock/agent/ when there is one).
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "| program | where | what |" at)
string(SUBSTRING "${readme}" ${at} -1 readme)
string(FIND "${readme}" "\n\n" end)
string(SUBSTRING "${readme}" 0 ${end} table)
string(REGEX MATCHALL "\n\\| `[^`]+` \\| [^|]+ \\|" rows "${table}")
set(named "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\n\\| `([^`]+)` \\| ([^|]+) \\|.*" "\\1;\\2" fields "${row}")
  list(GET fields 0 program)
  list(GET fields 1 where)
  if(where STREQUAL "Proband")
    continue()
  endif()
  list(APPEND named ${program})
  if(NOT EXISTS ${bin}/${program})
    message(FATAL_ERROR "README.md names ${program}, which cmake --install does not install into ${bin}")
  endif()
endforeach()
list(LENGTH named count)
if(count LESS 8)
  message(FATAL_ERROR "README.md's table of programs was not found (${count} rows read)")
endif()
# The worker's unit is one text: the example file and the one docs/operations.md shows.
file(READ ${SOURCE_DIR}/docs/examples/sandock-cpr@.service unit)
string(FIND "${unit}" "[Unit]" at)
string(SUBSTRING "${unit}" ${at} -1 unit)
file(READ ${SOURCE_DIR}/docs/operations.md operations)
string(FIND "${operations}" "```ini\n${unit}```" shown)
if(shown EQUAL -1)
  message(FATAL_ERROR "docs/operations.md does not show docs/examples/sandock-cpr@.service as it is")
endif()
execute_process(COMMAND ${bin}/postsandock ${SOURCE_DIR}/docs/examples/ RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT out MATCHES ";a;")
  message(FATAL_ERROR "the installed postsandock found no plug-in beside itself:\n${out}")
endif()
execute_process(COMMAND ${bin}/sandock-cpr --help RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "Usage: sandock-cpr _profile_ \\[force\\]")
  message(FATAL_ERROR "the installed sandock-cpr --help: ${status}\n${out}")
endif()
file(REMOVE_RECURSE ${PREFIX})
