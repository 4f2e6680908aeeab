# Warnings and sanitizers for the project's own targets. Third-party headers are
# pulled in as SYSTEM includes by their imported targets, so -Wall -Wextra only
# speaks about our code.

if(VEXA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(vexa_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
