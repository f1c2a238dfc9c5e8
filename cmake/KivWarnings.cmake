# Warnings are errors in our own code; generated code (ANTLR) opts out with kiv_relax_warnings.
function(kiv_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

function(kiv_relax_warnings)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-Wno-error;-w")
endfunction()
