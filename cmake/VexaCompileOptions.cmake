# Warnings and sanitizers for the project's own targets. Third-party headers are
# pulled in as SYSTEM includes by their imported targets, so -Wall -Wextra only
# speaks about our code.

string(TOLOWER "${VEXA_SANITIZE}" VEXA_SANITIZER)
if(VEXA_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(VEXA_SANITIZER MATCHES "^(on|yes|true|y|1)$")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT VEXA_SANITIZER MATCHES "^(off|no|false|n|0|)$")
  message(FATAL_ERROR "VEXA_SANITIZE is OFF, ON or thread, not '${VEXA_SANITIZE}'")
endif()

function(vexa_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
