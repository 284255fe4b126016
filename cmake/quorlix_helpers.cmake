# Warnings for the project's own code only (never for the SQLCipher amalgamation); errors with QUORLIX_WERROR.
function(quorlix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${QUORLIX_WERROR}>:-Werror>)
endfunction()
