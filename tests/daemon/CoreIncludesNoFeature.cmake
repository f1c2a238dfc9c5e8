# Fails when a source of kivdcore (daemon/core, daemon/driver) includes a header of a feature
# room, i.e. of any other folder of daemon/: the core reaches the rooms only through what they
# register. Run as: cmake -DDAEMON_DIR=<daemon folder> -P CoreIncludesNoFeature.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${DAEMON_DIR}")
  message(FATAL_ERROR "DAEMON_DIR is not a folder: '${DAEMON_DIR}'")
endif()

set(core_rooms core driver)
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${DAEMON_DIR}" "${DAEMON_DIR}/*")
set(feature_rooms)
foreach(entry ${entries})
  if(IS_DIRECTORY "${DAEMON_DIR}/${entry}" AND NOT entry IN_LIST core_rooms)
    list(APPEND feature_rooms ${entry})
  endif()
endforeach()

set(violations)
set(checked 0)
foreach(room ${core_rooms})
  file(GLOB_RECURSE sources RELATIVE "${DAEMON_DIR}" "${DAEMON_DIR}/${room}/*.h" "${DAEMON_DIR}/${room}/*.cpp")
  foreach(source ${sources})
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${DAEMON_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
      string(REGEX MATCH "^[^/]+" first "${header}")
      if(NOT header STREQUAL first AND first IN_LIST feature_rooms)
        list(APPEND violations "daemon/${source}: includes \"${header}\" of the feature room ${first}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "No source found under ${DAEMON_DIR}/core")
endif()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "The daemon core must not include feature rooms (${feature_rooms}); "
                      "register through the room's registration function instead:\n  ${text}")
endif()
message(STATUS "${checked} core and driver sources include no feature room (${feature_rooms})")
