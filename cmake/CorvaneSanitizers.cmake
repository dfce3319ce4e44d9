# Sanitizer flags apply to everything built in this tree, so that Asio and Beast code
# instantiated in our translation units is instrumented too.
if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O0 -g)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_TSAN)
  add_compile_options(-fsanitize=thread -O1 -g)
  add_link_options(-fsanitize=thread)
  # Asio's atomic fences are not understood by TSan; GCC warns about each one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()
if(CORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -g -O1)
  add_link_options(-fsanitize=address,undefined)
  # clang 14 cannot emit -fsanitize=function's prologue data for split coroutine functions
  # ("Cannot represent a difference across sections").
  add_compile_options(-fno-sanitize=function)
endif()
