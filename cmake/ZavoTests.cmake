# Test binaries are made per module and tier from the files found beside the code.
#
#   name_test.cpp          tier "unit"    (headless, no child processes)
#   name_ffmpeg_test.cpp   tier "ffmpeg"  (real FFmpeg with lavfi sources)
#   name_x11_test.cpp      tier "x11"     (an X display of its own, see below)
#   name_pulse_test.cpp    tier "pulse"   (a PulseAudio daemon with a null sink)
#   name_desktop_test.cpp  tier "desktop" (the real program under Xvfb)
#   name_keyring_test.cpp  tier "keyring" (gnome-keyring on a private D-Bus, started
#                          by the test's own fixture; also the tests that run openssl)
#   name_wayland_test.cpp  tier "wayland" (the headless Wayland desktop of
#                          tests/support/wayland, started by scripts/test; the
#                          tests share its screen, so they run one at a time)
#
# The wayland tests run once on each form of that desktop, mutter alone and
# gnome-shell: each test case becomes two ctest tests, "module.Suite.Case"
# (label wayland-mutter) and "module.Suite.Case@gnome-shell" (label
# wayland-gnome-shell), told their form by ZAVO_TEST_WAYLAND_FORM; `ctest -L
# wayland` (a pattern) picks both. The two desktops are apart, so the tests
# of one form run one at a time beside those of the other. A suite whose
# name ends in "OnGnomeShell" runs on gnome-shell only, one ending in
# "OnMutter" on mutter only.
#
# The x11 and desktop tests each run on an X display that no other test uses
# meanwhile: they ask ctest for one of the "displays" scripts/test started and
# run through tests/support/on_display, which points DISPLAY at it (and, when
# ctest is run by hand without the resource file, holds a lock on the one
# $DISPLAY instead).
#
# The module is the first folder below the given root (core/base -> base). Each
# test case becomes one ctest test carrying its tier as label, so ctest runs them
# in parallel and `ctest -L ffmpeg` picks one tier.
set(ZAVO_TIERS ffmpeg x11 pulse desktop keyring wayland)
set(ZAVO_ON_DISPLAY "${CMAKE_CURRENT_LIST_DIR}/../tests/support/on_display")
cmake_path(NORMAL_PATH ZAVO_ON_DISPLAY)

# The targets made are listed in ZAVO_ADDED_TEST_TARGETS (in the caller's scope).
function(zavo_add_tests root prefix)
  cmake_parse_arguments(ZT "" "" "LIBS" ${ARGN})
  set(added "")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${root}/*_test.cpp")
  set(modules "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${root}" "${f}")
    string(REGEX REPLACE "/.*$" "" module "${rel}")
    if(module STREQUAL rel)
      set(module "${prefix}")
    endif()
    get_filename_component(name "${f}" NAME)
    set(tier unit)
    foreach(t IN LISTS ZAVO_TIERS)
      if(name MATCHES "_${t}_test\\.cpp$")
        set(tier ${t})
      endif()
    endforeach()
    list(APPEND "files_${module}_${tier}" "${f}")
    list(APPEND modules "${module}")
  endforeach()
  list(REMOVE_DUPLICATES modules)
  foreach(module IN LISTS modules)
    foreach(tier unit ${ZAVO_TIERS})
      if(files_${module}_${tier})
        set(target "${prefix}_${module}_${tier}_tests")
        if(module STREQUAL prefix)
          set(target "${prefix}_${tier}_tests")
        endif()
        add_executable(${target} ${files_${module}_${tier}})
        list(APPEND added ${target})
        target_link_libraries(${target} PRIVATE ${ZT_LIBS} zavo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
        # Test data is found from the source tree, not from __FILE__ (a compiler
        # cache may hand the compiler a relative source path).
        target_compile_definitions(${target} PRIVATE ZAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
        set(props LABELS ${tier})
        if(tier STREQUAL "desktop" OR tier STREQUAL "x11")
          list(APPEND props RESOURCE_GROUPS "displays:1")
          set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "${ZAVO_ON_DISPLAY}")
        endif()
        if(tier STREQUAL "wayland")
          gtest_discover_tests(${target}
            DISCOVERY_MODE PRE_TEST
            TEST_PREFIX "${module}."
            TEST_FILTER "-*OnGnomeShell.*"
            PROPERTIES LABELS wayland-mutter RESOURCE_LOCK wayland ENVIRONMENT ZAVO_TEST_WAYLAND_FORM=mutter)
          gtest_discover_tests(${target}
            DISCOVERY_MODE PRE_TEST
            TEST_PREFIX "${module}."
            TEST_SUFFIX "@gnome-shell"
            TEST_FILTER "-*OnMutter.*"
            PROPERTIES LABELS wayland-gnome-shell RESOURCE_LOCK wayland-gnome-shell
                       ENVIRONMENT ZAVO_TEST_WAYLAND_FORM=gnome-shell)
        else()
          gtest_discover_tests(${target}
            DISCOVERY_MODE PRE_TEST
            TEST_PREFIX "${module}."
            PROPERTIES ${props})
        endif()
      endif()
    endforeach()
  endforeach()
  set(ZAVO_ADDED_TEST_TARGETS ${added} PARENT_SCOPE)
endfunction()
