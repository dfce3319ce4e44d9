# Sanitizer flags apply to everything built in this tree, so that Asio and Beast code
# instantiated in our translation units is instrumented too.
if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O0 -g)
  add_link_options(-fsanitize=address,undefined)
  # The shell exports its symbols (GTK's --export-dynamic), so JavaScriptCore, built without
  # RTTI, releases its shared_ptr control blocks through our instrumented copy of libstdc++'s
  # _Sp_counted_base: the dynamic-type check cannot read their types and aborts the process.
  add_compile_options(-fno-sanitize=vptr)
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
  # Clang 14 fails on coroutines with -fsanitize=function together with the fuzzer's
  # instrumentation ("Cannot represent a difference across sections"); every other UBSan check stays.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -g -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
