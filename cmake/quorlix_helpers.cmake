# Warnings as errors for the project's own code only (never for the SQLCipher amalgamation).
function(quorlix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
