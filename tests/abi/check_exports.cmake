# Compares the dynamic symbols a built library exports with the names the
# public header declares HVX_API.
#   cmake -DHEADER=hvx.h -DLIBRARY=<lib> -DFORMAT=elf|pe -DTOOL=<nm|objdump> -P check_exports.cmake
foreach(var HEADER LIBRARY FORMAT TOOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} not given")
  endif()
endforeach()

# Declared names: every line that begins with HVX_API names one export, the
# identifier right before its '(' (functions) or ';' (data).
file(STRINGS "${HEADER}" lines REGEX "^[ \t]*HVX_API[ \t]")
set(declared)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*HVX_API[^;(]*[ \t*]([A-Za-z_][A-Za-z0-9_]*)[ \t]*[(;]")
    list(APPEND declared "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "check_exports: cannot read a name from: ${line}")
  endif()
endforeach()

# Exported names.
set(exported)
if(FORMAT STREQUAL "elf")
  execute_process(COMMAND "${TOOL}" -D --defined-only "${LIBRARY}"
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check_exports: ${TOOL} failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" out_lines "${out}")
  foreach(l IN LISTS out_lines)
    # "<address> <type> <name>": global code, data and read-only data.
    if(l MATCHES "^[0-9a-fA-F]+ [TDBRVWiu] ([^ @]+)")
      list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
  endforeach()
elseif(FORMAT STREQUAL "pe")
  execute_process(COMMAND "${TOOL}" -p "${LIBRARY}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check_exports: ${TOOL} failed on ${LIBRARY}")
  endif()
  # The name pointer table follows "[Ordinal/Name Pointer] Table".
  string(FIND "${out}" "[Ordinal/Name Pointer] Table" at)
  if(at LESS 0)
    message(FATAL_ERROR "check_exports: no export table in ${LIBRARY}")
  endif()
  string(SUBSTRING "${out}" ${at} -1 table)
  string(REPLACE "\n" ";" out_lines "${table}")
  foreach(l IN LISTS out_lines)
    if(l MATCHES "^[ \t]*\\[[ \t]*[0-9]+\\] ([A-Za-z_][A-Za-z0-9_@]*)")
      list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "check_exports: FORMAT must be elf or pe")
endif()

# A sanitizer build exports its runtime's hooks (__asan_*, __odr_asan.*, ...)
# from every instrumented library; they are not the library's interface.
list(FILTER exported EXCLUDE REGEX "^__(odr_asan|asan|lsan|ubsan|sanitizer)")

list(REMOVE_DUPLICATES declared)
list(REMOVE_DUPLICATES exported)
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
list(LENGTH declared n_declared)
list(LENGTH exported n_exported)
if(missing OR extra)
  message(FATAL_ERROR "check_exports: ${n_declared} declared, ${n_exported} exported\n"
                      "  declared but not exported: ${missing}\n"
                      "  exported but not declared: ${extra}")
endif()
message(STATUS "check_exports: the ${n_exported} exported names equal the header's")
