# Flow metadata, traffic rules and QoS marking. The metadata block is an IPFIX message built by
# the flow-record codec.
kiv_daemon_room(kivdmetadata)
target_link_libraries(kivdmetadata PUBLIC kivdflowrecord)

# The traffic-rules recognizers, generated from the grammar at build time. Only
# rules/TrafficRulesLoader.cpp includes their headers.
find_program(KIV_ANTLR3 antlr3 REQUIRED)
find_library(KIV_ANTLR3C_LIBRARY antlr3c REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET GLOBAL libcjson)
set(KIV_GRAMMAR_SOURCE ${CMAKE_CURRENT_LIST_DIR}/rules/TrafficGrammar.g)
set(KIV_GRAMMAR_DIR ${CMAKE_CURRENT_BINARY_DIR}/trafficgrammar)
set(KIV_GRAMMAR_OUTPUTS
    ${KIV_GRAMMAR_DIR}/TrafficGrammarLexer.c ${KIV_GRAMMAR_DIR}/TrafficGrammarLexer.h
    ${KIV_GRAMMAR_DIR}/TrafficGrammarParser.c ${KIV_GRAMMAR_DIR}/TrafficGrammarParser.h)
# The tool's harmless warning(24) lines are dropped; a real error still fails the build.
add_custom_command(
  OUTPUT ${KIV_GRAMMAR_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KIV_GRAMMAR_DIR}
  COMMAND ${KIV_ANTLR3} -o ${KIV_GRAMMAR_DIR} -fo ${KIV_GRAMMAR_DIR} ${KIV_GRAMMAR_SOURCE} > ${KIV_GRAMMAR_DIR}/antlr3.log 2>&1
  DEPENDS ${KIV_GRAMMAR_SOURCE}
  COMMENT "Generating the traffic-rules recognizers"
  VERBATIM)
set(KIV_GRAMMAR_C ${KIV_GRAMMAR_DIR}/TrafficGrammarLexer.c ${KIV_GRAMMAR_DIR}/TrafficGrammarParser.c)
target_sources(kivdmetadata PRIVATE ${KIV_GRAMMAR_OUTPUTS})
kiv_relax_warnings(${KIV_GRAMMAR_C})
# The recognizers' constructors keep C linkage and default visibility.
set_property(SOURCE ${KIV_GRAMMAR_C} APPEND PROPERTY COMPILE_OPTIONS -fvisibility=default)
target_include_directories(kivdmetadata PRIVATE ${KIV_GRAMMAR_DIR} ${CMAKE_CURRENT_LIST_DIR}/rules)
target_link_libraries(kivdmetadata PUBLIC ${KIV_ANTLR3C_LIBRARY} PkgConfig::CJSON)
