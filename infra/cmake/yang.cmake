# YANG model classes: generated at build time from the module descriptions in tools/yang.

set(KIV_YANGGEN ${PROJECT_SOURCE_DIR}/tools/yanggen.py CACHE INTERNAL "")
file(GLOB KIV_YANG_MODULES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/yang/*.ymd)
set(KIV_YANG_MODULES ${KIV_YANG_MODULES} CACHE INTERNAL "")

# kiv_yang_generate(<target> <outdir> DESCRIPTIONS <files...> [REFS <files...>])
# Adds the classes of the described modules to <target>; REFS are read for their names only.
function(kiv_yang_generate target outdir)
  cmake_parse_arguments(Y "" "" "DESCRIPTIONS;REFS" ${ARGN})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${KIV_YANGGEN} --list ${Y_DESCRIPTIONS}
                  OUTPUT_VARIABLE names RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "yanggen: ${err}")
  endif()
  string(STRIP "${names}" names)
  string(REPLACE "\n" ";" names "${names}")
  set(outputs)
  foreach(n IN LISTS names)
    list(APPEND outputs ${outdir}/yang/${n}.h ${outdir}/yang/${n}.cpp)
  endforeach()
  set(ref_args)
  foreach(r ${Y_REFS})
    list(APPEND ref_args --ref ${r})
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${KIV_YANGGEN} --out ${outdir} ${ref_args} ${Y_DESCRIPTIONS}
    DEPENDS ${KIV_YANGGEN} ${Y_DESCRIPTIONS} ${Y_REFS}
    COMMENT "Generating YANG classes for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PRIVATE ${outdir})
endfunction()

kiv_yang_generate(kivinfra4 ${CMAKE_CURRENT_BINARY_DIR}/generated DESCRIPTIONS ${KIV_YANG_MODULES})

# kiv_yang_catalogue(<target> <file> DESCRIPTIONS <files...>)
# Adds the test catalogue of every class of the described modules (a filler per class) to <target>.
function(kiv_yang_catalogue target file)
  cmake_parse_arguments(Y "" "" "DESCRIPTIONS" ${ARGN})
  add_custom_command(OUTPUT ${file}
    COMMAND ${Python3_EXECUTABLE} ${KIV_YANGGEN} --catalogue ${file} ${Y_DESCRIPTIONS}
    DEPENDS ${KIV_YANGGEN} ${Y_DESCRIPTIONS}
    COMMENT "Generating the YANG class catalogue for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${file})
endfunction()
