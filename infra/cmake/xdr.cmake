# The C-API record catalogue: generated at build time from one table.
set(KIV_XDR_TABLE ${PROJECT_SOURCE_DIR}/tools/xdr_catalogue.txt)
set(KIV_XDR_GENERATOR ${PROJECT_SOURCE_DIR}/tools/xdrgen.py)
set(KIV_XDR_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(KIV_XDR_OUTPUTS
  ${KIV_XDR_OUT}/kiv_records.h
  ${KIV_XDR_OUT}/kiv_internal_records.h
  ${KIV_XDR_OUT}/KivRecordsXdr.h
  ${KIV_XDR_OUT}/KivRecordsXdr.cpp)

add_custom_command(
  OUTPUT ${KIV_XDR_OUTPUTS}
  COMMAND ${Python3_EXECUTABLE} ${KIV_XDR_GENERATOR} ${KIV_XDR_TABLE} ${KIV_XDR_OUT}
  DEPENDS ${KIV_XDR_GENERATOR} ${KIV_XDR_TABLE}
  COMMENT "Generating the C-API record catalogue"
  VERBATIM)
add_custom_target(kiv_xdr_generated DEPENDS ${KIV_XDR_OUTPUTS})

target_sources(kivinfra4 PRIVATE ${KIV_XDR_OUTPUTS})
add_dependencies(kivinfra4 kiv_xdr_generated)

install(FILES ${KIV_XDR_OUT}/kiv_records.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The visits call one another through the exported visit of each record (list elements,
# optional members); nothing interposes them, so the compiler may call them directly and
# inline them rather than go through the procedure linkage table.
set_source_files_properties(${KIV_XDR_OUT}/KivRecordsXdr.cpp PROPERTIES COMPILE_OPTIONS -fno-semantic-interposition)
