# Debian packages, one per install component, all from one CPack set-up:
#
#   component  package         contents
#   agent      corvane         the desktop program (src/shell and what it installs)
#   relay      corvane-relay   the relay service (relay/)
#
# An install rule names its component (install(... COMPONENT relay)); a component that has no
# install rule yields no package. Each package gets its copyright file and changelog here; man
# pages go through corvane_install_man. Packages are built with
#   cmake -S . -B build/pkg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_RELAY_HOST=…
#   cmake --build build/pkg && cpack --config build/pkg/CPackConfig.cmake -B build/pkg/packages
# The binaries are stripped into the package; their debug information goes to <package>-dbgsym.
include(GNUInstallDirs)

# Package name of each component.
set(CORVANE_PACKAGE_agent corvane)
set(CORVANE_PACKAGE_relay corvane-relay)

find_program(CORVANE_GZIP gzip REQUIRED)

# corvane_install_man(<source> COMPONENT <component>): installs a man page, compressed as Debian
# wants it (gzip -9n: no name or time stamp inside, so the package is reproducible), into the
# section its file name ends with (corvane.1 → man1). A source named <name>.<section>.in is
# configured first (@PROJECT_VERSION@ and the like).
function(corvane_install_man source)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "COMPONENT" "")
  get_filename_component(name "${source}" NAME)
  if(name MATCHES "^(.+)\\.in$")
    set(name "${CMAKE_MATCH_1}")
    configure_file("${source}" "${CMAKE_CURRENT_BINARY_DIR}/man/${name}" @ONLY)
    set(source "${CMAKE_CURRENT_BINARY_DIR}/man/${name}")
  endif()
  string(REGEX MATCH "[0-9]$" section "${name}")
  if(NOT section OR NOT ARG_COMPONENT)
    message(FATAL_ERROR "corvane_install_man(${source} COMPONENT <component>): a man page named <name>.<section>")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/man"
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" "${CORVANE_GZIP}" "${source}" "${out}"
    DEPENDS "${source}"
    VERBATIM)
  add_custom_target("man_${name}" ALL DEPENDS "${out}")
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT "${ARG_COMPONENT}")
endfunction()

# Called once at the end of the top-level CMakeLists, after every install rule exists.
function(corvane_configure_packages)
  get_cmake_property(components COMPONENTS)
  set(packaged)
  foreach(component IN ITEMS agent relay)
    if(NOT component IN_LIST components)
      continue()
    endif()
    list(APPEND packaged "${component}")
    set(package "${CORVANE_PACKAGE_${component}}")
    set(doc "${CMAKE_INSTALL_DATADIR}/doc/${package}")
    set(changelog "${PROJECT_BINARY_DIR}/packaging/${package}/changelog.gz")
    add_custom_command(OUTPUT "${changelog}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/packaging/${package}"
      COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" "${CORVANE_GZIP}"
              "${PROJECT_SOURCE_DIR}/data/debian/changelog" "${changelog}"
      DEPENDS "${PROJECT_SOURCE_DIR}/data/debian/changelog"
      VERBATIM)
    add_custom_target("changelog_${component}" ALL DEPENDS "${changelog}")
    install(FILES "${PROJECT_SOURCE_DIR}/data/debian/copyright" DESTINATION "${doc}" COMPONENT "${component}")
    install(FILES "${changelog}" DESTINATION "${doc}" COMPONENT "${component}")
    string(TOUPPER "${component}" upper)
    set("CPACK_DEBIAN_${upper}_PACKAGE_NAME" "${package}" PARENT_SCOPE)
    set("CPACK_DEBIAN_${upper}_FILE_NAME" DEB-DEFAULT PARENT_SCOPE)
  endforeach()

  set(CPACK_GENERATOR DEB PARENT_SCOPE)
  set(CPACK_DEB_COMPONENT_INSTALL ON PARENT_SCOPE)
  set(CPACK_COMPONENTS_ALL ${packaged} PARENT_SCOPE)
  set(CPACK_COMPONENTS_GROUPING IGNORE PARENT_SCOPE)
  set(CPACK_PACKAGE_NAME corvane PARENT_SCOPE)
  set(CPACK_PACKAGE_VENDOR Corvane PARENT_SCOPE)
  set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.dev>" PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_SOURCE corvane PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional PARENT_SCOPE)
  # Dependencies come from the libraries each binary links (dpkg-shlibdeps) plus the ones named
  # per component below.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON PARENT_SCOPE)
  # Stripping happens while the debug information is split off; CPACK_STRIP_FILES would strip
  # first and leave nothing to split.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON PARENT_SCOPE)
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/CorvaneDbgsymFixup.cmake" PARENT_SCOPE)

  set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION utils PARENT_SCOPE)
  set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS xdg-utils PARENT_SCOPE)
  set(CPACK_COMPONENT_AGENT_DESCRIPTION
"desktop agent that lets your AI assistant use tools on this computer
Corvane keeps one outbound, TLS-protected connection to the Corvane relay and
serves the Model Context Protocol requests that your AI client sends to your
personal endpoint there. It offers screenshots, the display layout and file
reading, and, each behind your choice of Off, Ask me or Always on, writing
files, running shell commands and controlling the mouse and keyboard.
.
The program shows a small window and a tray icon with the connection state,
the endpoint address, the authorisation of each tool and the recent tool
calls. It never listens on a network port." PARENT_SCOPE)

  set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net PARENT_SCOPE)
  set(CPACK_COMPONENT_RELAY_DESCRIPTION
"relay service between AI clients and Corvane desktop agents
corvane-relay registers computers running the Corvane agent, holds one
WebSocket connection per computer, and serves each user's Model Context
Protocol endpoint, forwarding the AI client's requests to that computer and
its answers back." PARENT_SCOPE)
endfunction()
