# The board model's sources, shared by the simulator's build and the fuzz
# build (which compiles them again with its own instrumentation).
set(HVX_SIM_MODEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp ${CMAKE_CURRENT_LIST_DIR}/window_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth.cpp ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board.cpp ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp)
# The window memory's reserve and commit, per system.
if(WIN32)
  list(APPEND HVX_SIM_MODEL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/sim_memory_win32.cpp)
else()
  list(APPEND HVX_SIM_MODEL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/sim_memory_posix.cpp)
endif()
