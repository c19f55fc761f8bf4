# hvx_utf8_program(TARGET): a program that takes its arguments and file names
# as UTF-8 through tools/unicode/hvx_utf8.h (HVX_UTF8_MAIN). On Windows with
# MinGW its entry point is wmain, which needs -municode at link time.
function(hvx_utf8_program target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/unicode)
  if(WIN32 AND MINGW)
    target_link_options(${target} PRIVATE -municode)
  endif()
endfunction()
