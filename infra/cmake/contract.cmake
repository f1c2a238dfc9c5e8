# The service contract: function IDs, service interfaces, client stubs, registration helpers, the
# event table and the result codes, generated at build time from one table. The generator checks
# the table against the record catalogue and fails the build on an error.
set(KIV_CONTRACT_TABLE ${PROJECT_SOURCE_DIR}/tools/service_contract.txt)
set(KIV_CONTRACT_GENERATOR ${PROJECT_SOURCE_DIR}/tools/contractgen.py)
set(KIV_CONTRACT_CATALOGUE ${PROJECT_SOURCE_DIR}/tools/xdr_catalogue.txt)
set(KIV_CONTRACT_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(KIV_CONTRACT_INTERFACES Tech Neighbor Location Session Monitoring Hopscan ServiceDiscovery
  EventManagement Registration Metadata Threshold)
set(KIV_CONTRACT_HEADERS
  ${KIV_CONTRACT_OUT}/kiv_results.h
  ${KIV_CONTRACT_OUT}/kiv/ResultTexts.h
  ${KIV_CONTRACT_OUT}/kiv/FunctionIds.h
  ${KIV_CONTRACT_OUT}/kiv/ServiceRegistration.h
  ${KIV_CONTRACT_OUT}/kiv/EventTable.h)
foreach(service ${KIV_CONTRACT_INTERFACES})
  list(APPEND KIV_CONTRACT_HEADERS ${KIV_CONTRACT_OUT}/kiv/${service}Interface.h)
endforeach()
# The client library's stubs; client/CMakeLists.txt builds them into kivclient4.
set(KIV_CONTRACT_CLIENT_SOURCES ${KIV_CONTRACT_OUT}/ClientStubs.cpp)
set(KIV_CONTRACT_CLIENT_SOURCES ${KIV_CONTRACT_CLIENT_SOURCES} PARENT_SCOPE)

add_custom_command(
  OUTPUT ${KIV_CONTRACT_HEADERS} ${KIV_CONTRACT_CLIENT_SOURCES}
  COMMAND ${Python3_EXECUTABLE} ${KIV_CONTRACT_GENERATOR} ${KIV_CONTRACT_TABLE} ${KIV_CONTRACT_CATALOGUE}
          ${KIV_CONTRACT_OUT}
  DEPENDS ${KIV_CONTRACT_GENERATOR} ${PROJECT_SOURCE_DIR}/tools/xdrgen.py ${KIV_CONTRACT_TABLE} ${KIV_CONTRACT_CATALOGUE}
  COMMENT "Generating the service contract"
  VERBATIM)
add_custom_target(kiv_contract_generated DEPENDS ${KIV_CONTRACT_HEADERS} ${KIV_CONTRACT_CLIENT_SOURCES})

target_sources(kivinfra4 PRIVATE ${KIV_CONTRACT_HEADERS})
add_dependencies(kivinfra4 kiv_contract_generated)

install(FILES ${KIV_CONTRACT_OUT}/kiv_results.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
