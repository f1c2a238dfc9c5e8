# The public C header of the API.
install(FILES ${PROJECT_SOURCE_DIR}/include/kiv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
