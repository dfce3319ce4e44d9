# The Wayland backends: pure parts, the wlroots backends against a real headless sway, and the
# RemoteDesktop portal against a stand-in on a private bus.
add_executable(corvane-wayland-test-client tools/wayland_test_client.cpp)
target_include_directories(corvane-wayland-test-client PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(corvane-wayland-test-client PRIVATE corvane_wayland_protocols corvane_warnings)

corvane_unit_test(wayland_test tools/wayland_outputs_test.cpp tools/wayland_sway_test.cpp)
target_link_libraries(wayland_test PRIVATE corvane_wayland_protocols PkgConfig::SCREEN_TEST)
add_dependencies(wayland_test corvane-wayland-test-client)
target_compile_definitions(wayland_test PRIVATE
  CORVANE_WAYLAND_TEST_CLIENT="$<TARGET_FILE:corvane-wayland-test-client>"
  CORVANE_PORTAL_STANDIN="${CMAKE_CURRENT_SOURCE_DIR}/tools/screen_portal_standin.py")

corvane_unit_test(remote_desktop_test tools/portal_input_test.cpp)
target_compile_definitions(remote_desktop_test PRIVATE
  CORVANE_REMOTE_DESKTOP_STANDIN="${CMAKE_CURRENT_SOURCE_DIR}/tools/remote_desktop_standin.py")
