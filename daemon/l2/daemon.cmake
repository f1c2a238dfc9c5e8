# Layer-2 discovery and location: frame socket, ODP and LLDP codecs, location formats. Its own
# static library over the daemon core.
file(GLOB_RECURSE KIVD_L2_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/*.h)
add_library(kivdl2 STATIC ${KIVD_L2_SOURCES})
kiv_strict_warnings(kivdl2)
target_include_directories(kivdl2 PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kivdl2 PUBLIC kivdcore Qt5::Network)
