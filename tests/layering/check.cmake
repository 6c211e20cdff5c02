# check.cmake: the layers hold.
#   cmake -DCXX=... -DINCLUDES=dir;dir -DHOSTIO_INCLUDES=dir;dir -DSOURCE_DIR=... -DPROBES=...
#         -DCLIENT=... -DNM=... -DSERVER_LIBS=lib;lib -DWIRE_INCLUDE=... -P check.cmake
# 1. A file compiled with the include path of the server's modules builds with
#    the platform headers, and fails to find a host header of the stand-in PC.
# 2. No file of the server's modules (but the boot) reaches pc/ by a relative path.
# 3. The client holds no code of the stand-in PC.
# 4. The libraries both programs link reach into neither: hostio/ builds on
#    its own include path alone, and no file of hostio/ or serial/ includes
#    from src/, pc/ or client/.
# 5. The client includes nothing from src/ or pc/, and its binary defines no
#    symbol that the server's libraries (SERVER_LIBS) define.
# 6. The protocol library (wire/) includes nothing from src/, pc/ or client/:
#    each of its files builds on its own include directory alone.

# Fails when a file of files includes a quoted path that matches pattern.
function(refuse_includes files pattern why)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${pattern}")
    if(lines)
      message(FATAL_ERROR "${f} ${why}: ${lines}")
    endif()
  endforeach()
endfunction()

set(flags -std=c++20 -fsyntax-only)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

execute_process(COMMAND ${CXX} ${flags} ${PROBES}/platform_probe.cpp
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the platform headers do not build on the modules' include path:\n${err}")
endif()
execute_process(COMMAND ${CXX} ${flags} ${PROBES}/host_probe.cpp
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a host header of pc/ builds on the modules' include path ${INCLUDES}")
endif()
if(NOT err MATCHES "pc/machine\\.h.*(No such file|not found)")
  message(FATAL_ERROR "the host probe failed for another reason:\n${err}")
endif()

file(GLOB_RECURSE modules ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)
list(REMOVE_ITEM modules ${SOURCE_DIR}/src/main.cpp ${SOURCE_DIR}/src/host_pc.cpp)
refuse_includes("${modules}" "[^\"]*pc/" "reaches pc/ past the platform headers")

execute_process(COMMAND ${NM} -C --defined-only ${CLIENT} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${CLIENT}")
endif()
string(REGEX MATCHALL "[^\n]* (pc::|dos_open|inp\\(|outp\\(|cprintf|biostime_ticks)[^\n]*" found "${syms}")
if(found)
  message(FATAL_ERROR "the client links code of the stand-in PC:\n${found}")
endif()

set(hostio_flags -std=c++20 -fsyntax-only -D_GNU_SOURCE)
foreach(dir ${HOSTIO_INCLUDES})
  list(APPEND hostio_flags -I${dir})
endforeach()
file(GLOB hostio_sources ${SOURCE_DIR}/hostio/*.cpp)
foreach(f ${hostio_sources})
  execute_process(COMMAND ${CXX} ${hostio_flags} ${f} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${f} does not build on hostio's own include path ${HOSTIO_INCLUDES}:\n${err}")
  endif()
endforeach()
file(GLOB_RECURSE shared ${SOURCE_DIR}/hostio/*.cpp ${SOURCE_DIR}/hostio/*.h
     ${SOURCE_DIR}/serial/*.cpp ${SOURCE_DIR}/serial/*.h)
refuse_includes("${shared}" "(src|pc|client)/" "reaches into a program")

file(GLOB_RECURSE client_files ${SOURCE_DIR}/client/*.cpp ${SOURCE_DIR}/client/*.h)
refuse_includes("${client_files}" "(\\.\\./|src/|pc/|platform/)" "includes from the server's tree")
# The symbols a file defines with code or data of its own (not the weak ones
# of inline functions and templates that every user of a header emits).
function(strong_symbols file out)
  execute_process(COMMAND ${NM} --defined-only ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the symbols of ${file}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(found)
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-f]* [TDBR] (.+)$")
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

strong_symbols(${CLIENT} client_syms)
foreach(lib ${SERVER_LIBS})
  strong_symbols(${lib} lib_syms)
  if(NOT lib_syms)
    message(FATAL_ERROR "${lib} defines no symbol: the check would prove nothing")
  endif()
  # Each list holds a name once, so a name found twice in both is in each.
  set(all ${client_syms} ${lib_syms})
  list(SORT all)
  set(prev "")
  set(both)
  foreach(sym ${all})
    if(sym STREQUAL prev)
      list(APPEND both ${sym})
    endif()
    set(prev ${sym})
  endforeach()
  if(both)
    message(FATAL_ERROR "the client holds code of ${lib}: ${both}")
  endif()
endforeach()

file(GLOB_RECURSE wire_files ${SOURCE_DIR}/wire/*.cpp ${SOURCE_DIR}/wire/*.h)
refuse_includes("${wire_files}" "(\\.\\./|src/|pc/|client/|platform/)" "reaches into a program")
file(GLOB wire_sources ${SOURCE_DIR}/wire/*.cpp)
foreach(f ${wire_sources})
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -D_GNU_SOURCE -I${WIRE_INCLUDE} ${f}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${f} does not build on the protocol library's include path alone:\n${err}")
  endif()
endforeach()

message(STATUS "layers hold")
