# Project-wide warning flags: the tree builds clean with -Wall -Wextra on GCC 12.
function(viduvurar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
