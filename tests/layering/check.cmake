# check.cmake: the layers hold.
#   cmake -DCXX=... -DINCLUDES=dir;dir -DSOURCE_DIR=... -DPROBES=... -DCLIENT=... -DNM=... -P check.cmake
# 1. A file compiled with the include path of the server's modules builds with
#    the platform headers, and fails to find a host header of the stand-in PC.
# 2. No file of the server's modules (but the boot) reaches pc/ by a relative path.
# 3. The client holds no code of the stand-in PC.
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
foreach(f ${modules})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*pc/")
  if(lines)
    message(FATAL_ERROR "${f} reaches pc/ past the platform headers: ${lines}")
  endif()
endforeach()

execute_process(COMMAND ${NM} -C --defined-only ${CLIENT} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${CLIENT}")
endif()
string(REGEX MATCHALL "[^\n]* (pc::|dos_open|inp\\(|outp\\(|cprintf|biostime_ticks)[^\n]*" found "${syms}")
if(found)
  message(FATAL_ERROR "the client links code of the stand-in PC:\n${found}")
endif()
message(STATUS "layers hold")
