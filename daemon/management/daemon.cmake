# The management plane's mechanisms that the daemon core already needs (exceptions carrying result
# codes, function holders). The management plane itself adds its sources here.
file(GLOB KIVD_MANAGEMENT_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/*.h)
target_sources(kivdcore PRIVATE ${KIVD_MANAGEMENT_SOURCES})
