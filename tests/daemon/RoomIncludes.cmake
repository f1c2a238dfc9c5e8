# The daemon's rooms and which other rooms each may include: one row per room, lowest floor
# first, each naming only rooms of the rows above it, so the table itself has no cycle. A file
# belongs to the row of the longest path that holds it; same-room includes are always allowed.
# Fails with every include of a room that its row does not name, and with every daemon file or
# included room that has no row. Run as: cmake -DDAEMON_DIR=<daemon folder> -P RoomIncludes.cmake
cmake_minimum_required(VERSION 3.25)

set(KIV_ROOM_TABLE
  # row        | its paths                              | rooms it may include
  "driver      | driver                                 |"
  "core        | core                                   | driver"
  "flowrecord  | flowrecord                             |"
  "l2          | l2                                     | core driver"
  "monitoring  | monitoring                             | core driver"
  "metadata    | metadata                               | core flowrecord"
  "rsvp        | rsvp                                   | core"
  "pathtrace   | pathtrace                              | core flowrecord monitoring"
  "discovery   | discovery                              | core"
  "management  | management                             | core driver"
  # The program: its entry and the one list of rooms.
  "builtins    | BuiltIns.cpp BuiltIns.h core/main.cpp  | core discovery l2 management metadata monitoring pathtrace rsvp"
)
# What an include names when it reaches into a room: its first path element, or this file.
set(KIV_ROOM_HEADERS "BuiltIns.h=builtins")

if(NOT IS_DIRECTORY "${DAEMON_DIR}")
  message(FATAL_ERROR "DAEMON_DIR is not a folder: '${DAEMON_DIR}'")
endif()

set(rows)
set(row_paths)
set(problems)
foreach(entry ${KIV_ROOM_TABLE})
  string(REPLACE "|" ";" cells "${entry}")
  list(GET cells 0 row)
  list(GET cells 1 paths)
  list(GET cells 2 uses)
  string(STRIP "${row}" row)
  string(REGEX MATCHALL "[^ \t]+" paths "${paths}")
  string(REGEX MATCHALL "[^ \t]+" uses "${uses}")
  foreach(used ${uses})
    if(NOT used IN_LIST rows)
      list(APPEND problems "table: row ${row} names ${used}, which is not a row above it")
    endif()
  endforeach()
  list(APPEND rows ${row})
  set(uses_${row} ${uses})
  foreach(path ${paths})
    list(APPEND row_paths "${path}=${row}")
  endforeach()
endforeach()

# The row of a file: the longest table path that is the file or one of its folders.
function(kiv_row_of file out)
  set(best "")
  set(best_length 0)
  foreach(pair ${row_paths})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 path)
    list(GET pair 1 row)
    string(LENGTH "${path}" length)
    if((file STREQUAL path OR file MATCHES "^${path}/") AND length GREATER best_length)
      set(best ${row})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The daemon's folders are rooms; a folder without a row is reported below, once per file.
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${DAEMON_DIR}" "${DAEMON_DIR}/*")
set(room_folders)
foreach(entry ${entries})
  if(IS_DIRECTORY "${DAEMON_DIR}/${entry}")
    list(APPEND room_folders ${entry})
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE "${DAEMON_DIR}" "${DAEMON_DIR}/*.h" "${DAEMON_DIR}/*.cpp")
list(LENGTH sources checked)
if(checked EQUAL 0)
  message(FATAL_ERROR "No source found under ${DAEMON_DIR}")
endif()
foreach(source ${sources})
  kiv_row_of("${source}" row)
  if(NOT row)
    list(APPEND problems "daemon/${source}: no row of the table holds this file")
    continue()
  endif()
  file(STRINGS "${DAEMON_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
    set(target "")
    foreach(pair ${KIV_ROOM_HEADERS})
      string(REPLACE "=" ";" pair "${pair}")
      list(GET pair 0 name)
      if(header STREQUAL name)
        list(GET pair 1 target)
      endif()
    endforeach()
    string(REGEX MATCH "^[^/]+" first "${header}")
    if(NOT target AND NOT header STREQUAL first AND first IN_LIST room_folders)
      kiv_row_of("${header}" target)
      if(NOT target)
        list(APPEND problems "daemon/${source}: includes \"${header}\" of the folder ${first}, which has no row")
        continue()
      endif()
    endif()
    if(target AND NOT target STREQUAL row AND NOT target IN_LIST uses_${row})
      list(APPEND problems "daemon/${source}: includes \"${header}\" of the room ${target}, which ${row} may not include")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Includes outside the table of room dependencies (tests/daemon/RoomIncludes.cmake); "
                      "reach a higher room through what it registers, or change the table:\n  ${text}")
endif()
message(STATUS "${checked} daemon sources include only the rooms their rows allow")
