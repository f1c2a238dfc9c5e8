# Flow metadata, traffic rules and QoS marking: what the daemon core already calls.
file(GLOB KIVD_METADATA_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/*.h)
target_sources(kivdcore PRIVATE ${KIVD_METADATA_SOURCES})
