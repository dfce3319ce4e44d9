# CPack post-build script: completes the -dbgsym packages CPack 3.25 writes.
# - Their md5sums name every file by its absolute staging path, so dpkg cannot check them; the
#   paths are made relative to the package root as dpkg expects.
# - Like Debian's own -dbgsym packages they get /usr/share/doc/<package>-dbgsym as a link to the
#   documentation of the package whose symbols they hold (which they depend on in exactly its
#   version), which carries the copyright file and the changelog.
# Each package is unpacked with dpkg-deb -R and built again with root as the owner of every file.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package_file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${package_file}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${DPKG_DEB}" -R "${package_file}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(STRINGS "${tree}/DEBIAN/control" name_line REGEX "^Package: ")
  string(REGEX REPLACE "^Package: " "" name "${name_line}")
  string(REGEX REPLACE "-dbgsym$" "" parent "${name}")

  file(STRINGS "${tree}/DEBIAN/md5sums" sums)
  set(fixed "")
  foreach(line IN LISTS sums)
    if(line MATCHES "^([0-9a-f]+)  (.*)$")
      set(sum "${CMAKE_MATCH_1}")
      set(path "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "^.*/${CPACK_PACKAGE_NAME}-[^/]*/[^/]+-dbgsym/" "" path "${path}")
      string(APPEND fixed "${sum}  ${path}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${fixed}")

  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${parent}" "${tree}/usr/share/doc/${name}" SYMBOLIC)

  execute_process(COMMAND "${DPKG_DEB}" --root-owner-group -Zgzip --build "${tree}" "${package_file}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
