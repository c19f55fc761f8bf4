# Windows release parts of the build: import libraries for both toolchains,
# version resources, and stripped installs with the debug info kept apart.

# The linker machine name of llvm-dlltool / dlltool for this target.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  set(HVX_DLLTOOL_MACHINE i386)
else()
  set(HVX_DLLTOOL_MACHINE i386:x86-64)
endif()

# hvx.def from the linker (--output-def) and an MSVC-format hvx.lib made from
# it, beside the GNU import library libhvx.dll.a. Both are installed to lib/.
# The .def keeps the names undecorated (cdecl); llvm-dlltool adds the leading
# underscore that 32-bit MSVC expects on its own.
function(hvx_windows_import_libs target)
  # LLVM's dlltool writes the short import format MSVC's own tools write;
  # binutils' dlltool serves as well.
  find_program(HVX_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(NOT HVX_DLLTOOL)
    string(REGEX REPLACE "gcc(-posix)?$" "dlltool" gnu_dlltool "${CMAKE_C_COMPILER}")
    find_program(HVX_DLLTOOL NAMES ${gnu_dlltool} REQUIRED)
  endif()
  set(def ${CMAKE_CURRENT_BINARY_DIR}/hvx.def)
  set(lib ${CMAKE_CURRENT_BINARY_DIR}/hvx.lib)
  target_link_options(${target} PRIVATE -Wl,--output-def,${def})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${HVX_DLLTOOL} -m ${HVX_DLLTOOL_MACHINE} -d ${def} -l ${lib}
            -D $<TARGET_FILE_NAME:${target}>
    BYPRODUCTS ${def} ${lib}
    COMMENT "Import library for MSVC: hvx.lib"
    VERBATIM)
  install(FILES ${def} ${lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# A version resource (VERSIONINFO) for target: file and product version from
# the project version, ProductName "libhvx", the given description and the
# binary's file name.
function(hvx_windows_resources target description)
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(HVX_RC_FILENAME ${name}.dll)
    set(HVX_RC_FILETYPE "0x2L")  # VFT_DLL
  else()
    set(HVX_RC_FILENAME ${name}.exe)
    set(HVX_RC_FILETYPE "0x1L")  # VFT_APP
  endif()
  set(HVX_RC_DESCRIPTION "${description}")
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(HVX_RC_${part} ${PROJECT_VERSION_${part}})
    if("${HVX_RC_${part}}" STREQUAL "")
      set(HVX_RC_${part} 0)
    endif()
  endforeach()
  set(rc ${PROJECT_BINARY_DIR}/rc/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# At install, strips each installed binary named (paths relative to the
# prefix) and keeps its debug info beside it as .debug/<name>.debug, with a
# debug link in the binary: gdb finds it there without further setup, and a
# release leaves the .debug folders out. Runs after every other install rule
# when called last in the top-level CMakeLists.
function(hvx_install_stripped)
  if(NOT CMAKE_OBJCOPY)
    message(STATUS "No objcopy: installed binaries keep their debug info")
    return()
  endif()
  install(CODE "
    foreach(rel ${ARGN})
      set(f \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${rel}\")
      if(NOT EXISTS \"\${f}\" OR IS_SYMLINK \"\${f}\")
        continue()
      endif()
      get_filename_component(dir \"\${f}\" DIRECTORY)
      get_filename_component(name \"\${f}\" NAME)
      file(MAKE_DIRECTORY \"\${dir}/.debug\")
      set(dbg \"\${dir}/.debug/\${name}.debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${f}\" \"\${dbg}\"
                      RESULT_VARIABLE rc1)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded
                              \"--add-gnu-debuglink=\${dbg}\" \"\${f}\"
                      RESULT_VARIABLE rc2)
      if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
        message(FATAL_ERROR \"cannot strip \${f}\")
      endif()
      message(STATUS \"Stripped: \${f} (debug info: \${dbg})\")
    endforeach()")
endfunction()
