# Warnings for our own targets only; third-party headers come in as system includes.
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra)
